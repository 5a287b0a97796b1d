# The resolution task, end to end against a stub GSLB server on loopback.
# One pool thread lets a test hold the system resolver stage in flight.
morv_add_test(NAME morv_test_http_dns_task
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_dns_task_test.cpp
  LIBS morv_http_dns morv_stub
  ENV UV_THREADPOOL_SIZE=1
  TIMEOUT 240
  SEAMS)
