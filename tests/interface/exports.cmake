# Tests of the exported functions. Each program is its own process: the
# task-id counter, the settings record and the library's threads are
# process-wide state.
morv_add_test(NAME morv_test_interface_arguments
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/argument_test.cpp
  LIBS morv_interface morv_stub)
morv_add_test(NAME morv_test_interface_task_ids
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_id_test.cpp
  LIBS morv_interface morv_stub)
morv_add_test(NAME morv_test_interface_lifecycle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp
  LIBS morv_interface morv_stub)
morv_add_test(NAME morv_test_interface_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_test.cpp
  LIBS morv_interface morv_stub)
morv_add_test(NAME morv_test_interface_users
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/users_test.cpp
  LIBS morv_interface morv_stub)
