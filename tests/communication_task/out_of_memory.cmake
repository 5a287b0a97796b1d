# The communication task running out of memory at each allocation in turn;
# the program's own operator new fails on demand.
morv_add_test(NAME morv_test_communication_out_of_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/out_of_memory_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_new.cpp
  LIBS morv_communication
  TIMEOUT 240
  SEAMS)
