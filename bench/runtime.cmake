morv_add_bench(NAME morv_bench_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp LIBS morv_common)
