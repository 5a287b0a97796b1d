# Windows-only checks of the DLL as a host sees it.

# The export table and imports of morv.dll and its import library, and its
# debug information apart (no wine needed).
add_test(NAME morv_win_dll_exports
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_dll.sh $<TARGET_FILE:${MORV_WIN_DLL}>
          $<TARGET_LINKER_FILE:${MORV_WIN_DLL}>)

# A C99 host built against include/tarvik.h and the import library, run
# with morv.dll beside it and nothing else of the toolchain.
add_executable(morv_win_c_host ${CMAKE_CURRENT_LIST_DIR}/c_host.c)
set_target_properties(morv_win_c_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(morv_win_c_host PRIVATE -pedantic -Werror -Wall -Wextra)
target_link_libraries(morv_win_c_host PRIVATE ${MORV_WIN_DLL})
morv_win_dll_beside(morv_win_c_host)
add_test(NAME morv_win_c_host
  COMMAND sh ${MORV_WINDOWS_RUNNER} ${MORV_TEST_HOSTS} $<TARGET_FILE:morv_win_c_host>)
set_tests_properties(morv_win_c_host PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  RESOURCE_LOCK morv_win_gslb_port80
  ENVIRONMENT "MORV_WIN_STUB_ARGS=--gslb 127.0.0.80:80 ${MORV_WIN_GSLB_ANSWERS}|--gslb 127.0.0.81:80 ${MORV_WIN_GSLB_ANSWERS}")

# The host leaves without tarvik_uninit, requests in flight: the process
# still ends at once with the host's exit code.
add_test(NAME morv_win_c_host_exit
  COMMAND sh ${MORV_WINDOWS_RUNNER} ${MORV_TEST_HOSTS} $<TARGET_FILE:morv_win_c_host>
          exit-without-uninit)
set_tests_properties(morv_win_c_host_exit PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77
  RESOURCE_LOCK morv_win_gslb_port80
  ENVIRONMENT "MORV_WIN_STUB_ARGS=--gslb 127.0.0.80:80 ${MORV_WIN_GSLB_ANSWERS}|--gslb 127.0.0.81:80 ${MORV_WIN_GSLB_ANSWERS}")

# A host that loads morv.dll at run time by name and unloads it, three times.
add_executable(morv_win_c_loader ${CMAKE_CURRENT_LIST_DIR}/c_loader.c)
set_target_properties(morv_win_c_loader PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(morv_win_c_loader PRIVATE -pedantic -Werror -Wall -Wextra)
target_include_directories(morv_win_c_loader PRIVATE ${PROJECT_SOURCE_DIR}/include)
morv_win_dll_beside(morv_win_c_loader)
add_test(NAME morv_win_c_loader
  COMMAND sh ${MORV_WINDOWS_RUNNER} ${MORV_TEST_HOSTS} $<TARGET_FILE:morv_win_c_loader>)
set_tests_properties(morv_win_c_loader PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
