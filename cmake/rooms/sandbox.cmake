# The integration-test sandboxes (tests/sandbox/): fixtures that bring the sandbox servers up once for all
# integration tests and remove them at the end (also when tests fail), and the sandbox's own test.
# Without root or namespaces all of them report "skipped" (exit code 77).

set(QJ_SANDBOX_SH ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh)

# The echo host's server; 'sandbox.sh up' takes it from QJ_SB_ECHO_BIN.
add_executable(qj_sandbox_echo tests/sandbox/echo_server.cpp)
target_link_libraries(qj_sandbox_echo PRIVATE OpenSSL::SSL Threads::Threads)

# Two sandboxes, each a fixture of its own with its own state folder: the tests that hold a sandbox run one
# after another on it, so two of them halve the longest path of a parallel run. The installer script cases
# and the daemon's attack test take the second one (about as long together as the rest; all script cases,
# the on-link ones among them: those fill the kernel's neighbour table, which every network namespace of the
# machine shares, so they never run beside each other); every other test keeps the first, which the tests
# declare.
set(QJ_SANDBOX_STATE_DIR ${CMAKE_BINARY_DIR}/qj-sandbox)
set(QJ_SANDBOX_B_STATE_DIR ${CMAKE_BINARY_DIR}/qj-sandbox-b)
foreach(fixture sandbox sandbox_b)
  add_test(NAME ${fixture}_up COMMAND ${QJ_SANDBOX_SH} up)
  set_tests_properties(${fixture}_up PROPERTIES
    FIXTURES_SETUP ${fixture} RESOURCE_LOCK ${fixture} LABELS integration
    SKIP_RETURN_CODE 77 TIMEOUT 120
    ENVIRONMENT "QJ_SB_ECHO_BIN=$<TARGET_FILE:qj_sandbox_echo>")
  # Removes the sandbox and checks that no namespace, route, mount or process of it is left on the host.
  add_test(NAME ${fixture}_down COMMAND ${QJ_SANDBOX_SH} down --check)
  set_tests_properties(${fixture}_down PROPERTIES
    FIXTURES_CLEANUP ${fixture} RESOURCE_LOCK ${fixture} LABELS integration
    SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()

qj_integration_test(sandbox_test SOURCES tests/sandbox/sandbox_test.cpp TIMEOUT 300)
# It restarts the server: a test that shares the server without holding its lock takes this one instead.
set_property(TEST sandbox_test APPEND PROPERTY RESOURCE_LOCK sandbox_restart)

# Every test of a fixture uses that sandbox of this build folder, so that test runs of several build
# folders on one machine do not tear down each other's servers. Integration tests are defined by the later
# room files; this runs once all of them are read.
# The tests that hold a sandbox run one after another, and together they are the longest paths of a
# parallel run: a high COST makes CTest start the next of them whenever a sandbox is free, so that the
# other tests fill the remaining slots beside them instead of holding the sandbox chains back at the end.
function(qj_sandbox_environment)
  get_property(tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set(fixture "")
    foreach(prop FIXTURES_REQUIRED FIXTURES_SETUP FIXTURES_CLEANUP)
      get_test_property(${t} ${prop} fixtures)
      if(fixtures AND "sandbox" IN_LIST fixtures)
        set(fixture sandbox)
      elseif(fixtures AND "sandbox_b" IN_LIST fixtures)
        set(fixture sandbox_b)
      endif()
    endforeach()
    if(fixture STREQUAL "sandbox" AND t MATCHES "^(scripts_.*|qj_daemon_attack_itest)$")
      set_property(TEST ${t} PROPERTY FIXTURES_REQUIRED sandbox_b)
      set_property(TEST ${t} PROPERTY RESOURCE_LOCK sandbox_b)
      set(fixture sandbox_b)
    endif()
    if(fixture STREQUAL "sandbox")
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "QJ_SANDBOX_DIR=${QJ_SANDBOX_STATE_DIR}")
    elseif(fixture STREQUAL "sandbox_b")
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "QJ_SANDBOX_DIR=${QJ_SANDBOX_B_STATE_DIR}")
    endif()
    if(fixture)
      set_property(TEST ${t} PROPERTY COST 1000)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qj_sandbox_environment)

# The helper itself, without a sandbox.
qj_unit_test(sandbox_hpp_test SOURCES tests/sandbox/sandbox_hpp_test.cpp)
