# HTTP/1.1 text and client.
morv_add_test(NAME morv_test_http_text
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_text_test.cpp
  LIBS morv_network)
morv_add_test(NAME morv_test_http_client
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_client_test.cpp
  LIBS morv_network morv_stub
  TIMEOUT 120)
