# The network clients on libuv's Winsock back end, against Winsock peers.
morv_add_test(NAME morv_win_network
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_test.cpp
  LIBS morv_network
  TIMEOUT 120)
