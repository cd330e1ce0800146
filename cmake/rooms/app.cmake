# The program (src/app/): the executable's start-up and command line, the window shell (part of the window
# library qj_ui) and the window's table of real operations; the tests of the command line and of the window,
# and the end-to-end tests of the real program.

# Everything the program is built from.
add_library(qj_core INTERFACE)
target_link_libraries(qj_core INTERFACE qj_text qj_jobs qj_store qj_platform qj_remote qj_deploy qj_checker qj_ops)

# ---- executable ----

add_executable(nerko
  src/app/main.cpp
  src/app/runtime.cpp
  src/app/cli.cpp)
target_link_libraries(nerko PRIVATE qj_core)

# ---- the window (with QJ_GUI) ----

if(QJ_GUI)
  target_sources(qj_ui PRIVATE
    src/app/app.cpp
    src/app/console.cpp
    src/app/dispatch.cpp
    src/app/frame.cpp
    src/app/input_queue.cpp
    src/app/panels.cpp
    src/app/saver.cpp
    src/app/render_gl.cpp
    src/app/render_vulkan.cpp
    src/app/topbar.cpp
    src/app/window.cpp)

  # The program's executable opens the window through run_window (src/app/window.hpp).
  target_link_libraries(nerko PRIVATE qj_ui)
  target_compile_definitions(nerko PRIVATE QJ_HAVE_WINDOW)

  # The window's table of real operations, which the program and the window's end-to-end test both link.
  add_library(qj_window_ops STATIC src/app/operations.cpp)
  target_include_directories(qj_window_ops PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qj_window_ops PUBLIC qj_ops qj_checker qj_deploy)
  target_link_libraries(nerko PRIVATE qj_window_ops)
endif()

if(NOT QJ_TESTS)
  return()
endif()

# ---- tests of the command line ----

# The command line's argument rules, update lines and log follower.
qj_unit_test(qj_cli_test
  SOURCES tests/app/cli_test.cpp src/app/cli.cpp
  LIBS qj_ops qj_checker)

# The command-line mode end to end: the real program against the sandbox server, with a stand-in daemon
# for the prepared installations.
add_executable(qj_ops_fake_3proxy tests/app/fake_3proxy.cpp)
qj_integration_test(qj_cli_itest
  SOURCES tests/app/cli_itest.cpp
  TIMEOUT 600)
add_dependencies(qj_cli_itest nerko qj_ops_fake_3proxy)
target_compile_definitions(qj_cli_itest PRIVATE
  QJ_NERKO_BIN="$<TARGET_FILE:nerko>"
  QJ_FAKE_3PROXY="$<TARGET_FILE:qj_ops_fake_3proxy>")

# The executable upload, the deployment and the management operation through the real program's command
# line.
qj_integration_test(qj_cli_deploy_itest
  SOURCES tests/app/cli_deploy_itest.cpp
  LIBS qj_store
  TIMEOUT 900)
add_dependencies(qj_cli_deploy_itest nerko)
target_compile_definitions(qj_cli_deploy_itest PRIVATE QJ_NERKO_BIN="$<TARGET_FILE:nerko>")

# ---- tests of the window (with QJ_GUI) ----

if(NOT QJ_GUI)
  return()
endif()

qj_unit_test(qj_app_test
  SOURCES tests/ui/text_test.cpp tests/app/app_state_test.cpp tests/app/dispatch_test.cpp
          tests/app/console_test.cpp tests/app/style_test.cpp tests/app/window_test.cpp
          tests/app/saver_test.cpp
  LIBS qj_ui)

# A stand-in for the program's start-up that opens only the window, so the window tests do not depend on
# the rest of the program being built.
add_executable(qj_window_probe tests/app/window_probe.cpp)
target_link_libraries(qj_window_probe PRIVATE qj_ui)

add_test(NAME qj_window_xvfb COMMAND ${CMAKE_SOURCE_DIR}/tests/app/window_xvfb.sh $<TARGET_FILE:qj_window_probe>)
# COST (about the seconds a quiet machine takes) starts the long tests first in a parallel run.
set_tests_properties(qj_window_xvfb PROPERTIES LABELS "unit;window" TIMEOUT 240 SKIP_RETURN_CODE 77 COST 10)
# The window driven by real mouse and keyboard input (xdotool) with both back ends; its checked
# screenshots stay in window-shots/. One test per back end: each takes over a minute on a quiet machine
# (its waits without input are the point of it) and several times that while the whole suite runs.
foreach(renderer vulkan opengl)
  add_test(NAME qj_window_input_${renderer}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/app/window_input.sh $<TARGET_FILE:qj_window_probe>
                   ${CMAKE_BINARY_DIR}/window-shots ${renderer})
  set_tests_properties(qj_window_input_${renderer} PROPERTIES LABELS "unit;window" TIMEOUT 900 SKIP_RETURN_CODE 77
                       COST 80)
endforeach()

# The window on a laptop's 1366 × 768 screen and on a screen of its smallest size, a quick Escape, and on
# the laptop screen with an installed set: notices, refused values and the job picker; its checked
# screenshots stay in small-screen-shots/.
add_test(NAME qj_small_screen_xvfb
         COMMAND ${CMAKE_SOURCE_DIR}/tests/app/small_screen_xvfb.sh $<TARGET_FILE:qj_window_probe>
                 ${CMAKE_BINARY_DIR}/small-screen-shots)
set_tests_properties(qj_small_screen_xvfb PROPERTIES LABELS "unit;window" TIMEOUT 600 SKIP_RETURN_CODE 77 COST 70)

# Two windows of the real program on one data folder: the second save is refused with a notice.
add_test(NAME qj_two_windows_xvfb COMMAND ${CMAKE_SOURCE_DIR}/tests/app/two_windows_xvfb.sh $<TARGET_FILE:nerko>)
set_tests_properties(qj_two_windows_xvfb PROPERTIES LABELS "unit;window" TIMEOUT 240 SKIP_RETURN_CODE 77 COST 15)

# The real program on a data file that does not open: the red line, and saves that keep the last good backup;
# its screenshots stay in damaged-file-shots/.
add_test(NAME qj_damaged_file_xvfb
         COMMAND ${CMAKE_SOURCE_DIR}/tests/app/damaged_file_xvfb.sh $<TARGET_FILE:nerko>
                 ${CMAKE_BINARY_DIR}/damaged-file-shots)
set_tests_properties(qj_damaged_file_xvfb PROPERTIES LABELS "unit;window" TIMEOUT 300 SKIP_RETURN_CODE 77 COST 20)

# The real window in the sandbox's client: a login that cannot see the installed sets is told so.
add_test(NAME qj_hidden_sets_xvfb
         COMMAND ${QJ_SANDBOX_SH} run ${CMAKE_SOURCE_DIR}/tests/app/hidden_sets_xvfb.sh $<TARGET_FILE:nerko>)
set_tests_properties(qj_hidden_sets_xvfb PROPERTIES LABELS "integration;window" FIXTURES_REQUIRED sandbox
                     RESOURCE_LOCK sandbox TIMEOUT 240 SKIP_RETURN_CODE 77)

# The real window on a virtual display inside the sandbox's client namespace, driven click by click through
# every server operation against the sandbox server.
add_executable(qj_window_e2e tests/pages/e2e_window.cpp src/app/runtime.cpp)
target_include_directories(qj_window_e2e PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qj_window_e2e PRIVATE qj_ui qj_window_ops GTest::gtest)

# tests/pages/e2e_window.sh starts the virtual display inside the client namespace (an X server's abstract
# socket belongs to its network namespace) and leaves one screenshot per tab in e2e-shots/.
add_test(NAME qj_window_e2e
         COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh run ${CMAKE_SOURCE_DIR}/tests/pages/e2e_window.sh
                 $<TARGET_FILE:qj_window_e2e> ${CMAKE_BINARY_DIR}/e2e-shots)
set_tests_properties(qj_window_e2e PROPERTIES
  LABELS "integration;window" FIXTURES_REQUIRED sandbox RESOURCE_LOCK sandbox
  TIMEOUT 300 SKIP_RETURN_CODE 77)
