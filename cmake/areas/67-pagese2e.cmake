# The window's table of real operations (src/app/operations.cpp), which the program and the window's
# end-to-end test both link, and that test: the real window on a virtual display inside the sandbox's client
# namespace, driven click by click through every server operation against the sandbox server.

if(NOT QJ_GUI OR NOT TARGET qj_ui)
  return()
endif()

add_library(qj_window_ops STATIC src/app/operations.cpp)
target_include_directories(qj_window_ops PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_window_ops PUBLIC qj_ops qj_checker qj_deploy)

if(TARGET nerko)
  target_link_libraries(nerko PRIVATE qj_window_ops)
endif()

# ---- test ----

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
