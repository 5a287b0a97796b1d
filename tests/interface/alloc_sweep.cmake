# One allocation failure at every point of a few workloads through the
# exports (a replaced operator new). Its own process: it replaces the global
# allocator and cycles the library's start and stop. -rdynamic lets it name
# the library function whose allocation failed. Every point runs in every
# build, sanitizers included (about a minute each), once with one failure
# and once with memory that stays out;
# MORV_ALLOC_SWEEP_STRIDE in the environment runs every stride-th only.
if(WIN32)
  return()
endif()
morv_add_test(NAME morv_test_interface_alloc_sweep
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_sweep_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/failing_new.cpp
  LIBS morv_interface morv_stub
  TIMEOUT 600
  SEAMS)
if(TARGET morv_test_interface_alloc_sweep)
  target_link_options(morv_test_interface_alloc_sweep PRIVATE -rdynamic)
endif()
# The same sweep with memory that stays out: from the failing point on,
# every allocation fails until the run's callbacks came.
if(TARGET morv_test_interface_alloc_sweep)
  add_test(NAME morv_test_interface_alloc_sweep_memory_out
    COMMAND ${MORV_NETNS_RUNNER} ${MORV_TEST_HOSTS}
            $<TARGET_FILE:morv_test_interface_alloc_sweep>)
  set_tests_properties(morv_test_interface_alloc_sweep_memory_out PROPERTIES
    TIMEOUT 600 SKIP_RETURN_CODE 77
    ENVIRONMENT "MORV_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORV_BINARY_DIR=${PROJECT_BINARY_DIR};MORV_ALLOC_SWEEP_MEMORY_OUT=1")
endif()
