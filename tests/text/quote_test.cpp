// Debug quoting: escapes as a Rust debug print writes them; printable text, Turkish letters included, as it
// is.

#include <gtest/gtest.h>

#include <string>

#include "text/quote.hpp"

namespace qj {
namespace {

TEST(DebugQuote, Table) {
  struct Case {
    std::string text, quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Durum güncellendi", R"("Durum güncellendi")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u{85}\u{a0}\u{ad}")"},        // next line, no-break space, soft hyphen
      {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", R"("\u{200b}\u{2028}\u{feff}")"},
      {"\xE3\x80\x80", R"("\u{3000}")"},
      {"✗ 😀 ş", R"("✗ 😀 ş")"},
      {"a\xFF" "b", "\"a\xFF" "b\""},                                  // bytes that are not UTF-8 pass as they are
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qj
