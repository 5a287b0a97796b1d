# HTTP GET round trips against a loopback stub server.
if(TARGET morv_stub)
  morv_add_bench(NAME morv_bench_http
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp
    LIBS morv_network morv_stub)
endif()
