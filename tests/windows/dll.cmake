# The gtest program against morv.dll (through its import library, the DLL
# copied beside it), with its stub servers.
morv_add_test(NAME morv_win_dll
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dll_test.cpp
  LIBS ${MORV_WIN_DLL}
  TIMEOUT 240
  ENV "MORV_WIN_STUB_ARGS=--gslb 127.0.0.80:80 ${MORV_WIN_GSLB_ANSWERS}|--gslb 127.0.0.81:80 ${MORV_WIN_GSLB_ANSWERS}|--gateway 127.0.0.90:80")
set_tests_properties(morv_win_dll PROPERTIES RESOURCE_LOCK morv_win_gslb_port80)
morv_win_dll_beside(morv_win_dll)

# The cache file when the GSLB host has IPv6 addresses only: "iplist" null.
# No GSLB query is made, so no stub server is needed.
configure_file(${CMAKE_CURRENT_LIST_DIR}/gslb_v6_hosts.in ${CMAKE_CURRENT_BINARY_DIR}/gslb_v6_hosts @ONLY)
add_test(NAME morv_win_dll_cache_file_v6
  COMMAND sh ${MORV_WINDOWS_RUNNER} ${CMAKE_CURRENT_BINARY_DIR}/gslb_v6_hosts
          $<TARGET_FILE:morv_win_dll> --gtest_filter=DllTest.CacheFileHoldsThePlatformLineEnd)
set_tests_properties(morv_win_dll_cache_file_v6 PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "MORV_WIN_CACHE_JSON={\"iplist\":null}")
