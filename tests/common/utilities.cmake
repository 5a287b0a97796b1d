morv_add_test(NAME morv_test_utilities
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/string_helper_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/json_helper_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/json_text_test.cpp
  LIBS morv_common)
# Own process: the defaults and the first task id are process-wide state.
morv_add_test(NAME morv_test_global_info
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/global_info_test.cpp
  LIBS morv_common)
