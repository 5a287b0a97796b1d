# One allocation failure at every point of a few workloads through the
# exports (a replaced operator new). Its own process: it replaces the global
# allocator and cycles the library's start and stop. -rdynamic lets it name
# the library function whose allocation failed. Under the sanitizers it
# runs every stride-th point only; MORV_ALLOC_SWEEP_STRIDE in the
# environment overrides the stride.
if(WIN32)
  return()
endif()
if(MORV_SANITIZE STREQUAL "address")
  set(morv_sweep_stride 3)
elseif(MORV_SANITIZE STREQUAL "thread")
  set(morv_sweep_stride 9)
else()
  set(morv_sweep_stride 1)
endif()
morv_add_test(NAME morv_test_interface_alloc_sweep
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_sweep_test.cpp
  LIBS morv_interface morv_stub
  TIMEOUT 900
  SEAMS)
if(TARGET morv_test_interface_alloc_sweep)
  target_compile_definitions(morv_test_interface_alloc_sweep PRIVATE
    MORV_ALLOC_SWEEP_DEFAULT_STRIDE=${morv_sweep_stride})
  target_link_options(morv_test_interface_alloc_sweep PRIVATE -rdynamic)
endif()
