# The Windows program as the Linux build sees it: tools/windows.sh builds nerko.exe and its unit tests
# into windows/ inside this build folder (cmake/windows.cmake). CTest here runs those unit tests too (they
# are included when that folder has been built), and the tests below run nerko.exe under wine: its
# command line against the sandbox beside the Linux program, and its window on a virtual display. Without
# nerko.exe they skip.

if(NOT QJ_TESTS)
  return()
endif()

set(QJ_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
file(WRITE ${CMAKE_BINARY_DIR}/windows-tests.cmake
  "if(EXISTS \"${QJ_WINDOWS_DIR}/CTestTestfile.cmake\")\n  include(\"${QJ_WINDOWS_DIR}/CTestTestfile.cmake\")\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/windows-tests.cmake)

qj_integration_test(qj_windows_cli_itest
  SOURCES tests/windows/cli_wine_itest.cpp
  LIBS qj_store
  TIMEOUT 1200)
add_dependencies(qj_windows_cli_itest nerko)
target_compile_definitions(qj_windows_cli_itest PRIVATE
  QJ_NERKO_BIN="$<TARGET_FILE:nerko>"
  QJ_WINDOWS_NERKO="${QJ_WINDOWS_DIR}/nerko.exe"
  QJ_WINE_DIR="${QJ_WINDOWS_DIR}/wine-tests")
set_tests_properties(qj_windows_cli_itest PROPERTIES LABELS "integration;windows"
  ENVIRONMENT "GTEST_FILTER=-WindowsCli.QuietCommand*")

# Quiet commands through nerko.exe (one of 200 s, one of 91 s whose processor time is measured). They only
# sleep on the server, so they share the sandbox with the tests that hold it and run beside them (their
# wine prefix and wineserver are their own); only a restart of the server (the sandbox's own test) must
# not fall into them.
add_test(NAME qj_windows_quiet_itest
         COMMAND ${QJ_SANDBOX_SH} run $<TARGET_FILE:qj_windows_cli_itest>)
set_tests_properties(qj_windows_quiet_itest PROPERTIES
  LABELS "integration;windows" FIXTURES_REQUIRED sandbox RESOURCE_LOCK sandbox_restart
  TIMEOUT 600 SKIP_RETURN_CODE 77
  ENVIRONMENT "GTEST_FILTER=WindowsCli.QuietCommand*")

# The window under wine on a virtual display, inside the sandbox (the connection test reaches its server).
add_test(NAME qj_windows_window
         COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh run ${CMAKE_SOURCE_DIR}/tests/windows/window_wine.sh
                 ${QJ_WINDOWS_DIR}/nerko.exe ${CMAKE_BINARY_DIR}/windows-shots)
set_tests_properties(qj_windows_window PROPERTIES
  LABELS "integration;window;windows" FIXTURES_REQUIRED sandbox RESOURCE_LOCK sandbox
  TIMEOUT 900 SKIP_RETURN_CODE 77)
