morv_add_test(NAME morv_test_dns_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_parser_test.cpp
  LIBS morv_network)
