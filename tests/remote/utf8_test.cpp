// Incremental UTF-8 decoding of command output and the output cap.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/exec.hpp"

namespace qj {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(DecodeUtf8Chunk, PiecesAndCarry) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
    std::string carry_after;
  };
  std::vector<Case> cases = {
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

TEST(DecodeUtf8Lossy, CutOffTail) {
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"), R);
  EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98"), R);
  EXPECT_EQ(decode_utf8_lossy("x\xC3"), "x" + R);
}

TEST(CapExecOutput, CutsToCharBoundary) {
  std::string small(kExecOutputCap, 'a');
  cap_exec_output(small);
  EXPECT_EQ(small.size(), kExecOutputCap);

  std::string big(kExecOutputCap - 1, 'a');
  big += "ğğ";  // 4,000,003 bytes
  std::string copy = big;
  cap_exec_output(big);
  EXPECT_LE(big.size(), kExecOutputKeep);
  EXPECT_GE(big.size(), kExecOutputKeep - 3);
  EXPECT_EQ(copy.substr(copy.size() - big.size()), big);

  // A cut point inside a character moves forward past it.
  std::string multi;
  while (multi.size() <= kExecOutputCap) multi += "ş";
  cap_exec_output(multi);
  EXPECT_EQ(multi.size() % 2, 0u);
  EXPECT_EQ(multi.substr(0, 2), "ş");
}

}  // namespace
}  // namespace qj
