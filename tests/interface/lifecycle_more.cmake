# Many host threads starting and stopping the library at once, the last
# stop with everything in flight, the repeating timers while tasks run.
# Its own process: it cycles the library's process-wide start and stop.
morv_add_test(NAME morv_test_interface_lifecycle_more
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle_more_test.cpp
  LIBS morv_interface morv_stub
  TIMEOUT 300
  SEAMS)
