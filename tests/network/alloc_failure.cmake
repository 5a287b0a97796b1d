# TcpClient, DNSParser and HttpClient with an allocation failing at each point
# of an event. Links the failing operator new, which replaces it for the
# whole program, so it has a program of its own.
morv_add_test(NAME morv_test_network_alloc_failure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_failure_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_new.cpp
  LIBS morv_network
  TIMEOUT 300
  SEAMS)
