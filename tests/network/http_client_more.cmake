# HttpClient against misbehaving peers.
morv_add_test(NAME morv_test_http_client_more
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_more_test.cpp
  LIBS morv_network morv_stub
  TIMEOUT 180)
