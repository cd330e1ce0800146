# Store (src/store/): stored records, the JSON reader and writer and the data file.

add_library(qj_store STATIC
  src/store/records.cpp
  src/store/json_reader.cpp
  src/store/json.cpp
  src/store/datafile.cpp)
target_include_directories(qj_store PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_store PUBLIC qj_text qj_platform)

if(NOT QJ_TESTS)
  return()
endif()

# ---- tests ----

qj_unit_test(qj_store_test
  SOURCES tests/store/json_test.cpp tests/store/records_test.cpp tests/store/datafile_test.cpp
  LIBS qj_store)

qj_fuzz_target(qj_json_fuzz
  SOURCES tests/fuzz/json_fuzz.cpp
  LIBS qj_store
  CORPUS tests/fuzz/corpus/json)
