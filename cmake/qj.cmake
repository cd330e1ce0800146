# Shared helpers for the room files in cmake/rooms/.

# qj_unit_test(NAME SOURCES src... LIBS lib...)
# A GoogleTest executable whose tests run under CTest with the label "unit".
function(qj_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# qj_integration_test(NAME SOURCES src... LIBS lib... [TIMEOUT s])
# A GoogleTest executable run as one CTest test against the sandbox servers: label "integration",
# it needs the "sandbox" fixture and never runs at the same time as another integration test. It runs
# inside the sandbox's client namespace (tests/sandbox/sandbox.sh run ...), like the program would.
function(qj_integration_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  # The sanitizer build runs the unit tests only: it builds an integration test on request, not by default.
  if(QJ_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh run $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS integration FIXTURES_REQUIRED sandbox
                       RESOURCE_LOCK sandbox TIMEOUT ${T_TIMEOUT}
                       SKIP_RETURN_CODE 77)
endfunction()

# qj_fuzz_target(NAME SOURCES src... LIBS lib... [CORPUS dir])
# A fuzz harness: SOURCES define LLVMFuzzerTestOneInput, CORPUS (relative to the source folder) holds
# its seed inputs; every harness and its corpus live in tests/fuzz/. In a build configured with
# -DQJ_FUZZ=libfuzzer (clang; tools/fuzz.sh does this) the harness links libFuzzer; in every other build it links the small driver in tests/fuzz/driver.cpp, so it
# also builds with g++. Every build replays the seed corpus once as a CTest test (label "unit").
# tools/fuzz.sh runs each registered harness for a bounded time.
function(qj_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(QJ_FUZZ STREQUAL "libfuzzer")
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cpp)
  endif()
  set(corpus "")
  if(F_CORPUS)
    set(corpus ${CMAKE_SOURCE_DIR}/${F_CORPUS})
    add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit TIMEOUT 120)
  endif()
  # The list tools/fuzz.sh reads: one "name<TAB>corpus" line per harness.
  set_property(GLOBAL APPEND PROPERTY QJ_FUZZ_MANIFEST "${name}\t${corpus}\n")
  get_property(manifest GLOBAL PROPERTY QJ_FUZZ_MANIFEST)
  string(REPLACE ";" "" manifest "${manifest}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${manifest}")
endfunction()

# Nor does the sanitizer build compile the benchmark tools by default (the plain build does, so they keep
# compiling); this runs once every room has defined its targets.
function(qj_sanitizer_build_scope)
  if(QJ_SANITIZE)
    foreach(bench qj_bench_ssh qj_bench_ui qj_daemon_bench_tool checker_bench qj_bench_pages)
      if(TARGET ${bench})
        set_target_properties(${bench} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qj_sanitizer_build_scope)

# Test code is compiled with -Og: it debugs as well and compiles in about a third less time than with the
# build's own optimisation, while the program's code under test keeps the build's flags. Left out: what
# the benchmarks run (the proxy tester's stand-in proxies, the sandbox's echo server) and unoptimised
# builds (Debug, the sanitizer build), where there is nothing to gain. Called once every target exists.
function(qj_test_code_optimisation)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  file(GLOB_RECURSE sources ${CMAKE_SOURCE_DIR}/tests/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/(checker/fake_servers|sandbox/echo_server)\\.cpp$")
  set_source_files_properties(${sources} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS -Og)
endfunction()
