# The system resolver query against the namespace's hosts file.
morv_add_test(NAME morv_test_dns_query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_query_test.cpp
  LIBS morv_http_dns)
