# Queries, the resolution task and the GSLB finder running out of memory at
# each allocation in turn; the program's own operator new fails on demand.
morv_add_test(NAME morv_test_http_dns_out_of_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/out_of_memory_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_new.cpp
  LIBS morv_http_dns
  TIMEOUT 240
  SEAMS)
