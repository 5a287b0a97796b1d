# Queries, the resolution task and the GSLB finder running out of memory at
# each allocation in turn; the program's own operator new fails on demand.
# POSIX only (posix_memalign underneath, mkdtemp in the task support).
if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  morv_add_test(NAME morv_test_http_dns_out_of_memory
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/out_of_memory_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/failing_new.cpp
    LIBS morv_http_dns
    TIMEOUT 240
    SEAMS)
endif()
