# The communication task, end to end against a stub GSLB server and stub
# access gateways on loopback.
morv_add_test(NAME morv_test_communication_task
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/communication_task_test.cpp
  LIBS morv_communication morv_stub
  TIMEOUT 240
  SEAMS)
