morv_add_test(NAME morv_test_tcp_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_client_test.cpp
  LIBS morv_network)
