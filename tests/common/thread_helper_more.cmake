morv_add_test(NAME morv_test_thread_helper_more
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_helper_more_test.cpp
  LIBS morv_common TIMEOUT 120)
