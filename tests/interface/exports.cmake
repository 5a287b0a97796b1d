# Tests of the exported functions. Each program is its own process: the
# task-id counter, the settings record and the library's threads are
# process-wide state.
# topic:source pairs, registered as morv_test_interface_<topic>.
foreach(entry arguments:argument task_ids:task_id task_id_order:task_id_order lifecycle:lifecycle requests:request users:users)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 topic)
  list(GET parts 1 source)
  morv_add_test(NAME morv_test_interface_${topic}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source}_test.cpp
    LIBS morv_interface morv_stub)
endforeach()
