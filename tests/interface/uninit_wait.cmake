# The last uninit while a system-resolver lookup runs in libuv's thread pool,
# against a name server that never answers. Its own process, for the
# library's start and stop, and its own resolv.conf, for the resolver's
# time-outs. Linux only: the name server is a POSIX socket.
if(WIN32)
  return()
endif()
morv_add_test(NAME morv_test_interface_uninit_wait
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uninit_wait_test.cpp
  LIBS morv_interface morv_stub
  ENV MORV_NETNS_RESOLV_CONF=${CMAKE_CURRENT_LIST_DIR}/silent_resolver.conf
  TIMEOUT 120)
