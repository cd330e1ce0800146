// UTF-8: the strict check, lossy decoding (one U+FFFD per maximal ill-formed part), decoding in pieces,
// the encoder and character boundaries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace qj {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"çalışan", true},
      {"\x7F", true},
      {"\xC2\x80", true},            // U+0080, the first two-byte character
      {"\xEF\xBF\xBF", true},        // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF, the last code point
      {"😀", true},
      {std::string("a\0b", 3), true},
      {"\xC0\x80", false},           // overlong NUL
      {"\xC1\xBF", false},           // overlong
      {"\xE0\x9F\xBF", false},       // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},   // overlong four-byte form
      {"\xED\xA0\x80", false},       // surrogate half
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},               // stray continuation byte
      {"\xC3", false},               // cut off
      {"\xE2\x82", false},
      {"\xC3\x28", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"ç", "ç"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},  // one replacement for a cut sequence
      {"\xF0\x9F\x98", R},
      {"x\xC3", "x" + R},
      {"\xC3\x28", R + "("},
      {"\xED\xA0\x80", R + R + R},  // a surrogate half is three ill-formed bytes
      {"\xE0\x80", R + R},
      {"\xF0\x9F\x98" "a\xF0\x9F\x98\x80", R + "a😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Utf8, StepGivesCodePointAndLength) {
  const std::string s = "aç€😀\xE2\x82";
  std::vector<char32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = utf8_step(s, i);
    if (!st.valid) {
      EXPECT_TRUE(st.incomplete);
      EXPECT_EQ(st.len, 2u);
      break;
    }
    cps.push_back(st.cp);
    i += st.len;
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', U'ç', U'€', U'😀'}));
  EXPECT_FALSE(utf8_step("\xC3\x28", 0).incomplete);
}

TEST(Utf8, ChunksAndCarry) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
    std::string carry_after;
  };
  const std::vector<Case> cases = {
      {{"a\xC3", "\xA7z"}, {"a", "çz"}, ""},                   // two-byte character split
      {{"\xE2\x82", "\xAC"}, {"", "€"}, ""},                   // first chunk only the start: empty piece
      {{"\xF0\x9F", "\x98", "\x80!"}, {"", "", "😀!"}, ""},
      {{"a\xFF" "b"}, {"a" + R + "b"}, ""},                  // invalid byte in the middle at once
      {{"\xFF" "a\xC3"}, {R + "a" + R}, ""},                 // invalid and cut: decoded whole
      {{"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},                    // kept for later
      {{"\xC3\x28"}, {R + "("}, ""},
      {{"\xED\xA0\x80"}, {R + R + R}, ""},                     // surrogate half: not valid UTF-8
      {{"\xE0\x80"}, {R + R}, ""},
  };
  for (const auto& c : cases) {
    std::string carry;
    ASSERT_EQ(c.chunks.size(), c.pieces.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(decode_utf8_chunk(carry, c.chunks[i]), c.pieces[i]);
    EXPECT_EQ(carry, c.carry_after);
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {U'\0', std::string(1, '\0')}, {U'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {U'ş', "ş"},
      {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"}, {U'€', "€"}, {0xFFFD, R}, {0x10000, "\xF0\x90\x80\x80"},
      {U'😀', "😀"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<uint32_t>(c.cp);
    const Utf8Step back = utf8_step(out, 1);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.cp, c.cp);
  }
}

TEST(Utf8, NextCharBoundary) {
  const std::string s = "aş😀";  // a: 0, ş: 1-2, 😀: 3-6
  const std::size_t want[] = {0, 1, 3, 3, 7, 7, 7, 7, 7};
  for (std::size_t pos = 0; pos < std::size(want); ++pos) EXPECT_EQ(next_char_boundary(s, pos), want[pos]) << pos;
}

TEST(Utf8, DropsOneLeadingByteOrderMark) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xEF\xBB\xBF" "1.2.3.4:80\r\n", "1.2.3.4:80\r\n"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only the mark itself, not a character of the text
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},              // inside the text it is text
      {"\xEF\xBB", "\xEF\xBB"},                        // a cut mark is left to the UTF-8 check
      {"", ""},
  };
  for (Case& c : cases) {
    std::string text = c.in;
    drop_utf8_bom(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace qj
