# Proxy tester: line parsing, the probe through HTTP and SOCKS5 proxies, the concurrent test run and the
# command line's "check" action; its tests, a small driver and the benchmark.

# Paths from this file's place, so the area also builds on its own while the rest of the tree is in flux.
get_filename_component(QJ_CHECKER_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

if(NOT TARGET qj_core)
  add_library(qj_core INTERFACE)
endif()

add_library(qj_checker STATIC
  ${QJ_CHECKER_ROOT}/src/checker/proxy_line.cpp
  ${QJ_CHECKER_ROOT}/src/checker/check_state.cpp
  ${QJ_CHECKER_ROOT}/src/checker/probe.cpp
  ${QJ_CHECKER_ROOT}/src/checker/run.cpp
  ${QJ_CHECKER_ROOT}/src/checker/cli_check.cpp)
target_include_directories(qj_checker PUBLIC ${QJ_CHECKER_ROOT}/src)
target_link_libraries(qj_checker PUBLIC qj_text qj_store Threads::Threads)

target_link_libraries(qj_core INTERFACE qj_checker)

# ---- tests ----

add_library(qj_checker_testkit STATIC ${QJ_CHECKER_ROOT}/tests/checker/fake_servers.cpp)
target_include_directories(qj_checker_testkit PUBLIC ${QJ_CHECKER_ROOT}/src ${QJ_CHECKER_ROOT}/tests)
target_link_libraries(qj_checker_testkit PUBLIC qj_checker)

qj_unit_test(checker_parse_test SOURCES ${QJ_CHECKER_ROOT}/tests/checker/parse_test.cpp LIBS qj_checker)
qj_unit_test(checker_probe_test SOURCES ${QJ_CHECKER_ROOT}/tests/checker/probe_test.cpp LIBS qj_checker_testkit)
qj_unit_test(checker_run_test SOURCES ${QJ_CHECKER_ROOT}/tests/checker/run_test.cpp LIBS qj_checker_testkit)

# Runs the "check" action like the command line does, for trying lists by hand.
add_executable(checker_check_driver ${QJ_CHECKER_ROOT}/tests/checker/check_driver.cpp)
target_link_libraries(checker_check_driver PRIVATE qj_checker)

if(COMMAND qj_fuzz_target)
  qj_fuzz_target(checker_line_fuzz SOURCES ${QJ_CHECKER_ROOT}/tests/checker/proxy_line_fuzz.cpp LIBS qj_checker
                 CORPUS tests/checker/fuzz_corpus)
endif()

# ---- benchmark (not a test) ----

add_executable(checker_bench ${QJ_CHECKER_ROOT}/bench/checker/check_bench.cpp)
target_link_libraries(checker_bench PRIVATE qj_checker_testkit)
