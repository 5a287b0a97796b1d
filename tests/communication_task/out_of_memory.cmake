# The communication task running out of memory at each allocation in turn;
# the program's own operator new fails on demand. POSIX only, as
# tests/http_dns_task/out_of_memory.cmake.
if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  morv_add_test(NAME morv_test_communication_out_of_memory
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/out_of_memory_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/http_dns_task/failing_new.cpp
    LIBS morv_communication
    TIMEOUT 240
    SEAMS)
endif()
