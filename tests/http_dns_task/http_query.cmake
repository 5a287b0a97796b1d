# The GSLB HTTP query against a stub GSLB server on port 80.
morv_add_test(NAME morv_test_http_query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_query_test.cpp
  LIBS morv_http_dns morv_stub
  SEAMS)
