// White space: the Unicode table, trimming and splitting at it, and the ASCII trim.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/space.hpp"
#include "text/utf8.hpp"

namespace qj {
namespace {

TEST(Space, UnicodeTable) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t other[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B, 0x200D,
                            0x2060, 0xFEFF, 0x3001, U'ş'};
  for (char32_t c : white) EXPECT_TRUE(is_unicode_space(c)) << static_cast<uint32_t>(c);
  for (char32_t c : other) EXPECT_FALSE(is_unicode_space(c)) << static_cast<uint32_t>(c);
}

TEST(Space, TrimUnicode) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"x", "x"},
      {"  a b  ", "a b"},
      {"\xC2\xA0 x \xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\xA8" "h:1\n", "h:1"},           // line separator
      {"\xC2\x85" "ş\xE2\x80\xAF", "ş"},          // next line, narrow no-break space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},   // a zero-width space is not white space
      {"\xFF ", "\xFF"},                          // a stray byte is not white space
      {" \xE3\x80", "\xE3\x80"},                  // nor is a cut-off character
      {"\xC0\xA0x", "\xC0\xA0x"},                 // nor an overlong form of a blank
      {"😀 ", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Space, TrimUnicodeOfEveryWhiteCharacterAtBothEnds) {
  for (char32_t c : {0x09, 0x20, 0x85, 0xA0, 0x1680, 0x2003, 0x2028, 0x202F, 0x205F, 0x3000}) {
    std::string w;
    append_utf8(w, c);
    EXPECT_EQ(trim_unicode(w + w + "iç" + w), "iç") << static_cast<uint32_t>(c);
  }
}

TEST(Space, SplitUnicodeWhitespace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"HTTP/1.1 200 OK", {"HTTP/1.1", "200", "OK"}},
      {"\xC2\xA0" "a\xE3\x80\x80\xE3\x80\x80" "b\n", {"a", "b"}},
      {"a\xFF b", {"a\xFF", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_unicode_whitespace(c.text), c.parts) << testing::PrintToString(c.text);
}

TEST(Space, TrimAscii) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"\nx86_64\r\n", "x86_64"}, {" a b ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // only ASCII blanks go
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.text), c.trimmed) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qj
