# The task registry below the exports. Its own process: the registry, the
# settings record and the address cache are process-wide.
morv_add_test(NAME morv_test_task_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  LIBS morv_task_manager morv_stub
  SEAMS)
