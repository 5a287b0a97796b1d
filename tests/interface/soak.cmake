# The fault-injection soak through the exported functions. Its own process:
# it cycles the library's process-wide start and stop. The run is shorter
# under ThreadSanitizer, which slows everything down; MORV_SOAK_SECONDS in
# the environment asks for a longer one.
if(MORV_SANITIZE STREQUAL "thread")
  set(morv_soak_seconds 8)
else()
  set(morv_soak_seconds 20)
endif()
morv_add_test(NAME morv_test_interface_soak
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_test.cpp ${CMAKE_CURRENT_LIST_DIR}/soak_faults.cpp
  LIBS morv_interface morv_stub
  ENV MORV_SOAK_DEFAULT_SECONDS=${morv_soak_seconds}
  TIMEOUT 600
  SEAMS)
