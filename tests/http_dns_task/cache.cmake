# The address record and the address cache: plain calls on the test thread.
morv_add_test(NAME morv_test_cache
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_gslb_addr_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cache_test.cpp
  LIBS morv_http_dns)
# The cache query runs on the worker thread.
morv_add_test(NAME morv_test_cache_query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_query_test.cpp
  LIBS morv_http_dns)
# The cache and the answer readers when memory runs out. Its own program: it
# replaces the global operator new.
morv_add_test(NAME morv_test_http_dns_alloc_failure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_failure_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_new.cpp
  LIBS morv_http_dns)
