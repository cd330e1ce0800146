# Proxy tester (src/checker/): line parsing, the probe through HTTP and SOCKS5 proxies, the concurrent test run and the
# command line's "check" action; its tests, a small driver and the benchmark.

add_library(qj_checker STATIC
  src/checker/proxy_line.cpp
  src/checker/check_state.cpp
  src/checker/probe.cpp
  src/checker/probe_threads.cpp
  src/checker/run.cpp
  src/checker/cli_check.cpp)
target_include_directories(qj_checker PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_checker PUBLIC qj_text qj_store Threads::Threads)

if(NOT QJ_TESTS)
  return()
endif()

# ---- tests ----

add_library(qj_checker_testkit STATIC tests/checker/fake_servers.cpp)
target_include_directories(qj_checker_testkit PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qj_checker_testkit PUBLIC qj_checker)

qj_unit_test(checker_parse_test SOURCES tests/checker/parse_test.cpp LIBS qj_checker)
qj_unit_test(checker_probe_test SOURCES tests/checker/probe_test.cpp LIBS qj_checker_testkit)
qj_unit_test(checker_run_test SOURCES tests/checker/run_test.cpp LIBS qj_checker_testkit)

# The command line's proxy test end to end: the real program checks lists against proxies that our own
# daemon serves on the sandbox server, reaching the sandbox's echo host through them.
qj_integration_test(qj_cli_check_itest
  SOURCES tests/checker/cli_check_itest.cpp
  TIMEOUT 120)
add_dependencies(qj_cli_check_itest nerko qj_daemon)
target_compile_definitions(qj_cli_check_itest PRIVATE
  QJ_NERKO_BIN="$<TARGET_FILE:nerko>"
  QJ_DAEMON_BIN="$<TARGET_FILE:qj_daemon>")

# Runs the "check" action like the command line does, for trying lists by hand.
add_executable(checker_check_driver tests/checker/check_driver.cpp)
target_link_libraries(checker_check_driver PRIVATE qj_checker)

qj_fuzz_target(checker_line_fuzz SOURCES tests/fuzz/proxy_line_fuzz.cpp LIBS qj_checker
               CORPUS tests/fuzz/corpus/proxy_line)

# ---- benchmark (not a test) ----

add_executable(checker_bench bench/checker/check_bench.cpp)
target_link_libraries(checker_bench PRIVATE qj_checker_testkit)
