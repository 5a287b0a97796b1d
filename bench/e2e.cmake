# End-to-end figures through the exported functions of the shared library,
# against stub servers on loopback; scripts/bench.sh runs it in the private
# namespace (it needs port 80).
if(TARGET morv_stub)
  morv_add_bench(NAME morv_bench_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cpp
    LIBS morv morv_stub)
endif()
