# The stub servers' own behaviour; morv_common only to check that the GSLB
# answers are what the library's JSON and Base64 code accept.
if(TARGET morv_stub)
  morv_add_test(NAME morv_test_stub_server
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stub_server_test.cpp
    LIBS morv_stub morv_common
    TIMEOUT 120)
endif()
