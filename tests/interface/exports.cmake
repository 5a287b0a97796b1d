# Tests of the exported functions. Each program is its own process: the
# task-id counter, the settings record and the library's threads are
# process-wide state.
# topic:source[:seams] entries, registered as morv_test_interface_<topic>;
# "seams" marks a program that needs the test seams.
foreach(entry arguments:argument task_ids:task_id task_id_order:task_id_order
    lifecycle:lifecycle:seams requests:request users:users data_file:data_file)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 topic)
  list(GET parts 1 source)
  set(seams)
  if("seams" IN_LIST parts)
    set(seams SEAMS)
  endif()
  morv_add_test(NAME morv_test_interface_${topic}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source}_test.cpp
    LIBS morv_interface morv_stub
    ${seams})
endforeach()
