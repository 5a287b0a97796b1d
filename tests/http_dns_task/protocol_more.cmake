# GSLB answers whose address ports are no TCP ports.
morv_add_test(NAME morv_test_protocol_more
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_more_test.cpp
  LIBS morv_http_dns)
