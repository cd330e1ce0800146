// Base64: the plain text, the LF-ended lines of 76 characters that the server's "base64 -d" reads back
// into exactly the executable, and the decoder that key files go through.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/base64.hpp"

namespace qj {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Base64, EncodeTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"u:", "dTo="},
      {"ab", "YWI="},
      {"user:pass", "dXNlcjpwYXNz"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"echo hi\n", "ZWNobyBoaQo="},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"//79", "\xff\xfe\xfd"},
      {"AAAA", std::string("\0\0\0", 3)},
      {"Zm9v\nYg==\n", "foob"},   // key files break their Base64 into lines
      {"Zm9v\r\n Yg==", "foob"},  // CR LF and blanks between groups
      {"dXNl\ncjpw\nYXNz", "user:pass"},
      {"Zm9vYg", std::nullopt},    // a group of four left unfinished
      {"Zm9*", std::nullopt},      // not of the alphabet
      {"Zg==Zg==", std::nullopt},  // data after the padding
  };
  for (const Case& c : cases) {
    const auto got = base64_decode(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << testing::PrintToString(c.in);
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << testing::PrintToString(c.in);
    }
  }
}

TEST(Base64, DecodeUndoesEncode) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t n : {0u, 1u, 2u, 3u, 100u, 3000u}) {
    const auto back = base64_decode(base64_encode(bytes.substr(0, n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes.substr(0, n));
  }
}

TEST(Base64, LinesOfAFullSizeBuild) {
  std::vector<uint8_t> bytes(350'120);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string text = base64_lines(bytes);
  EXPECT_EQ(text.size(), 466'828u + 6'143u);
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    ++lines;
    EXPECT_EQ(nl - start, lines < 6'143 ? 76u : 36u) << "line " << lines;
  }
  EXPECT_EQ(lines, 6'143u);
  EXPECT_EQ(start, text.size());  // nothing after the last line feed
}

TEST(Base64, LinesPaddingAndLineEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg==\n"},
      {"fo", "Zm8=\n"},
      {"foo", "Zm9v\n"},
      {"foob", "Zm9vYg==\n"},
      {"\xff\xfe\xfd", "//79\n"},
      // 57 bytes fill exactly one line: one line feed, not two; one more byte starts a second line.
      {std::string(57, 'a'), repeat("YWFh", 19) + "\n"},
      {std::string(58, 'a'), repeat("YWFh", 19) + "\nYQ==\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_lines(in), c.out) << c.in.size();
  }
}

}  // namespace
}  // namespace qj
