# Shared helpers for the area files in cmake/areas/.

# qj_unit_test(NAME SOURCES src... LIBS lib...)
# A GoogleTest executable whose tests run under CTest with the label "unit".
function(qj_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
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
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh run $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS integration FIXTURES_REQUIRED sandbox
                       RESOURCE_LOCK sandbox TIMEOUT ${T_TIMEOUT}
                       SKIP_RETURN_CODE 77)
endfunction()
