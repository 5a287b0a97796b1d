morv_add_bench(NAME morv_bench_cache
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cpp
  LIBS morv_http_dns)
