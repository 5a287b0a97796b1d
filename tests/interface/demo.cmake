# The main job: the demo host program against the stub servers, as
# scripts/demo.sh runs it. It makes its own private namespace.
if(TARGET morv-resolve AND TARGET morv-stub-server AND NOT WIN32)
  add_test(NAME morv_test_demo COMMAND sh ${PROJECT_BINARY_DIR}/tools/morv_demo.sh)
  set_tests_properties(morv_test_demo PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
