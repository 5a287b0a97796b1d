# Inputs found by the fuzz targets of fuzz/, kept as plain tests.
morv_add_test(NAME morv_test_http_dns_fuzz_regressions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regressions_test.cpp
  LIBS morv_http_dns)
