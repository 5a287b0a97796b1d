# The GSLB server finder. Most cases re-run themselves in a fresh process
# (the cache file is read once per process); the answer test runs once per
# hosts file.
morv_add_test(NAME morv_test_gslb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gslb_test.cpp
  LIBS morv_http_dns
  SEAMS)

configure_file(${CMAKE_CURRENT_LIST_DIR}/gslb_many_hosts.in
  ${CMAKE_CURRENT_BINARY_DIR}/gslb_many_hosts @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/gslb_v6_hosts.in
  ${CMAKE_CURRENT_BINARY_DIR}/gslb_v6_hosts @ONLY)

morv_add_test(NAME morv_test_gslb_many_addrs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gslb_answer_test.cpp
  LIBS morv_http_dns
  HOSTS ${CMAKE_CURRENT_BINARY_DIR}/gslb_many_hosts
  ENV MORV_GSLB_EXPECT_IPV4=25 MORV_GSLB_EXPECT_IPV6=1)

morv_add_test(NAME morv_test_gslb_ipv6_only
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gslb_answer_test.cpp
  LIBS morv_http_dns
  HOSTS ${CMAKE_CURRENT_BINARY_DIR}/gslb_v6_hosts
  ENV MORV_GSLB_EXPECT_IPV4=0 MORV_GSLB_EXPECT_IPV6=1)
