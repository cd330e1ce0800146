# Text (src/text/): UTF-8, white space, Base64, address texts, decimal and hex numbers, debug quoting and
# "--option value" arguments. A leaf: it uses nothing else of the program, and every other room may use it.

add_library(qj_text STATIC
  src/text/utf8.cpp
  src/text/space.cpp
  src/text/base64.cpp
  src/text/ip.cpp
  src/text/number.cpp
  src/text/quote.cpp
  src/text/args.cpp)
target_include_directories(qj_text PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_text PUBLIC OpenSSL::Crypto)

# ---- tests ----

qj_unit_test(qj_text_test
  SOURCES tests/text/utf8_test.cpp tests/text/space_test.cpp tests/text/base64_test.cpp tests/text/ip_test.cpp
          tests/text/number_test.cpp tests/text/quote_test.cpp tests/text/args_test.cpp
  LIBS qj_text)

qj_fuzz_target(qj_text_fuzz SOURCES tests/fuzz/text_fuzz.cpp LIBS qj_text CORPUS tests/fuzz/corpus/text)
