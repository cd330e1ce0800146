# The integration-test sandbox (tests/sandbox/): a fixture that brings the sandbox servers up once for all
# integration tests and removes them at the end (also when tests fail), and the sandbox's own test.
# Without root or namespaces all of them report "skipped" (exit code 77).

set(QJ_SANDBOX_SH ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh)

# The echo host's server; 'sandbox.sh up' takes it from QJ_SB_ECHO_BIN.
add_executable(qj_sandbox_echo tests/sandbox/echo_server.cpp)
target_link_libraries(qj_sandbox_echo PRIVATE OpenSSL::SSL Threads::Threads)

add_test(NAME sandbox_up COMMAND ${QJ_SANDBOX_SH} up)
set_tests_properties(sandbox_up PROPERTIES
  FIXTURES_SETUP sandbox RESOURCE_LOCK sandbox LABELS integration
  SKIP_RETURN_CODE 77 TIMEOUT 120
  ENVIRONMENT "QJ_SB_ECHO_BIN=$<TARGET_FILE:qj_sandbox_echo>")

# Removes the sandbox and checks that no namespace, route, mount or process of it is left on the host.
add_test(NAME sandbox_down COMMAND ${QJ_SANDBOX_SH} down --check)
set_tests_properties(sandbox_down PROPERTIES
  FIXTURES_CLEANUP sandbox RESOURCE_LOCK sandbox LABELS integration
  SKIP_RETURN_CODE 77 TIMEOUT 120)

qj_integration_test(sandbox_test SOURCES tests/sandbox/sandbox_test.cpp TIMEOUT 300)

# Every test of the fixture uses the sandbox of this build folder, so that test runs of several build
# folders on one machine do not tear down each other's servers. Integration tests are defined by the later
# room files; this runs once all of them are read.
# The tests that hold the sandbox run one after another, and together they are the longest path of a
# parallel run: a high COST makes CTest start the next of them whenever the sandbox is free, so that the
# other tests fill the remaining slots beside them instead of holding the sandbox chain back at the end.
set(QJ_SANDBOX_STATE_DIR ${CMAKE_BINARY_DIR}/qj-sandbox)
function(qj_sandbox_environment)
  get_property(tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set(uses FALSE)
    foreach(prop FIXTURES_REQUIRED FIXTURES_SETUP FIXTURES_CLEANUP)
      get_test_property(${t} ${prop} fixtures)
      if(fixtures AND "sandbox" IN_LIST fixtures)
        set(uses TRUE)
      endif()
    endforeach()
    if(uses)
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "QJ_SANDBOX_DIR=${QJ_SANDBOX_STATE_DIR}")
      set_property(TEST ${t} PROPERTY COST 1000)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qj_sandbox_environment)

# The helper itself, without a sandbox.
qj_unit_test(sandbox_hpp_test SOURCES tests/sandbox/sandbox_hpp_test.cpp)
