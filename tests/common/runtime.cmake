morv_add_test(NAME morv_test_error_code
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_code_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/error_code_c_test.c
  LIBS morv_common)
# The public error header must compile as plain C99.
set_target_properties(morv_test_error_code PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)

morv_add_test(NAME morv_test_thread_helper
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_helper_test.cpp
  LIBS morv_common TIMEOUT 120)

# Own process: the first message and timer ids of a process are under test.
morv_add_test(NAME morv_test_thread_helper_ids
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_helper_ids_test.cpp
  LIBS morv_common TIMEOUT 60)

# Links the failing operator new (for the whole program): the firing of a
# timer is swept over allocation failures.
morv_add_test(NAME morv_test_timer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_new.cpp
  LIBS morv_common TIMEOUT 120)
