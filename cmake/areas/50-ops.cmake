# Server operations (src/remote/ops/): connection test, status, address scan, service actions, terminal
# command, deployment and management; and the tests of the operations and of the command-line mode.

file(GLOB QJ_OPS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/remote/ops/*.cpp)
add_library(qj_ops STATIC ${QJ_OPS_SOURCES})
target_include_directories(qj_ops PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_ops PUBLIC qj_remote qj_deploy qj_jobs qj_store fmt::fmt)

if(NOT TARGET qj_core)
  add_library(qj_core INTERFACE)
endif()
target_link_libraries(qj_core INTERFACE qj_ops)

# ---- tests ----

qj_unit_test(qj_ops_text_test
  SOURCES tests/ops/ops_text_test.cpp
  LIBS qj_ops)

# The command line's argument rules, update lines and log follower.
qj_unit_test(qj_cli_test
  SOURCES tests/cli/cli_options_test.cpp src/app/cli.cpp
  LIBS qj_ops qj_checker)

# The command-line mode end to end: the real program against the sandbox server, with a stand-in daemon
# for the prepared installations.
add_executable(qj_ops_fake_3proxy tests/cli/fake_3proxy.cpp)
qj_integration_test(qj_cli_itest
  SOURCES tests/cli/cli_itest.cpp
  TIMEOUT 600)
add_dependencies(qj_cli_itest nerko qj_ops_fake_3proxy)
target_compile_definitions(qj_cli_itest PRIVATE
  QJ_NERKO_BIN="$<TARGET_FILE:nerko>"
  QJ_FAKE_3PROXY="$<TARGET_FILE:qj_ops_fake_3proxy>")

# A terminal command cancelled while it runs, against the sandbox server.
qj_integration_test(qj_ops_itest
  SOURCES tests/ops/ops_itest.cpp
  LIBS qj_ops
  TIMEOUT 300)
