# The shared library as a host sees it: its exported symbols, a C99 program
# built against the public header alone, and the installed tree. Linux
# builds; tests/windows checks the DLL.
if(WIN32)
  return()
endif()

add_test(NAME morv_test_exported_symbols
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:morv>)

add_executable(morv_test_c99_host ${CMAKE_CURRENT_LIST_DIR}/c99_host.c)
set_target_properties(morv_test_c99_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(morv_test_c99_host PRIVATE -pedantic -Werror -Wall -Wextra)
target_link_libraries(morv_test_c99_host PRIVATE morv Threads::Threads)
add_test(NAME morv_test_c99_host
  COMMAND ${MORV_NETNS_RUNNER} ${MORV_TEST_HOSTS} $<TARGET_FILE:morv_test_c99_host>)
set_tests_properties(morv_test_c99_host PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

# The installed tree: headers, libmorv.so with its SONAME, morv.pc and the
# CMake package, used by the C99 host through pkg-config and find_package.
# Plain builds only: a sanitized library needs its runtime in the host.
if(MORV_SANITIZE STREQUAL "")
  add_test(NAME morv_test_install
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/check_install.sh --no-build ${PROJECT_BINARY_DIR})
  set_tests_properties(morv_test_install PROPERTIES TIMEOUT 300)
endif()
