# morv_add_test(NAME name SOURCES ... LIBS ... [ENV VAR=VALUE ...] [TIMEOUT s])
#
# Builds one GoogleTest executable and registers it as one CTest entry. Every
# test runs inside a private network and mount namespace (see
# tools/netns/run_in_netns.sh): its own loopback with free ports (port 80
# included), the test hosts file over /etc/hosts and a resolver that
# answers nothing, so no test reaches the network or waits on real DNS.
set(MORV_NETNS_RUNNER ${PROJECT_SOURCE_DIR}/tools/netns/run_in_netns.sh)
set(MORV_TEST_HOSTS ${PROJECT_BINARY_DIR}/tests/netns/hosts)

function(morv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  morv_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    MORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME}
    COMMAND ${MORV_NETNS_RUNNER} ${MORV_TEST_HOSTS} $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "MORV_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORV_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()
