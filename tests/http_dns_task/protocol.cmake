# The GSLB query protocol: request texts and answer readers.
morv_add_test(NAME morv_test_protocol
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp
  LIBS morv_http_dns)
# Own process: the sequence counter starts at 0 when the library is loaded.
morv_add_test(NAME morv_test_protocol_sequence
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_sequence_test.cpp
  LIBS morv_http_dns)
