# morv_add_test(NAME name SOURCES ... LIBS ... [ENV VAR=VALUE ...] [TIMEOUT s]
#               [HOSTS file] [SEAMS])
#
# Builds one GoogleTest executable and registers it as one CTest entry. Every
# test runs inside a private network and mount namespace (see
# tools/netns/run_in_netns.sh): its own loopback with free ports (port 80
# included), the test hosts file over /etc/hosts and a resolver that
# answers nothing, so no test reaches the network or waits on real DNS.
# HOSTS names another hosts file for that one test (give it the localhost
# lines too); without it the test gets tests/netns/hosts. SEAMS marks a test
# that needs the library's test seams: without MORV_TEST_SEAMS it is left
# out (tests/CMakeLists.txt names them all in one message).
set(MORV_NETNS_RUNNER ${PROJECT_SOURCE_DIR}/tools/netns/run_in_netns.sh)
set(MORV_TEST_HOSTS ${PROJECT_BINARY_DIR}/tests/netns/hosts)
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(MORV_WINDOWS_RUNNER ${PROJECT_SOURCE_DIR}/scripts/windows/run_test.sh)
  # Test programs whose own code uses POSIX calls (fork/exec of a fresh
  # process, mkdtemp, raw POSIX sockets).
  set(MORV_WINDOWS_POSIX_TESTS
    morv_test_tcp_client          # its peers are raw POSIX sockets
    morv_test_network_alloc_failure
    morv_test_http_dns_out_of_memory       # mkdtemp in the task support
    morv_test_communication_out_of_memory
    morv_test_dns_query           # these four use tests/http_dns_task/gslb_test_support.h:
    morv_test_gslb                # posix_spawn of /proc/self/exe, mkdtemp, dirent
    morv_test_gslb_many_addrs
    morv_test_gslb_ipv6_only)
endif()

function(morv_add_test)
  cmake_parse_arguments(T "SEAMS" "NAME;TIMEOUT;HOSTS" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_HOSTS)
    set(T_HOSTS ${MORV_TEST_HOSTS})
  endif()
  if(CMAKE_CROSSCOMPILING AND WIN32)
    # The Linux stub servers and POSIX-only test programs stay out of the
    # Windows build; tests/windows covers their paths against a Linux stub
    # server.
    foreach(lib IN LISTS T_LIBS)
      if(NOT TARGET ${lib})
        message(STATUS "${T_NAME}: not built for Windows (needs ${lib})")
        return()
      endif()
    endforeach()
    if(T_NAME IN_LIST MORV_WINDOWS_POSIX_TESTS)
      message(STATUS "${T_NAME}: not built for Windows (POSIX-only test code)")
      return()
    endif()
  endif()
  if(T_SEAMS AND NOT MORV_TEST_SEAMS)
    set_property(GLOBAL APPEND PROPERTY MORV_TESTS_NEEDING_SEAMS ${T_NAME})
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  morv_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    MORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING AND WIN32)
    # Under wine, in the namespace of scripts/windows/test.sh (or a private
    # one of its own when ctest is run by hand).
    add_test(NAME ${T_NAME}
      COMMAND sh ${MORV_WINDOWS_RUNNER} ${T_HOSTS} $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME}
      COMMAND ${MORV_NETNS_RUNNER} ${T_HOSTS} $<TARGET_FILE:${T_NAME}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "MORV_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORV_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()
