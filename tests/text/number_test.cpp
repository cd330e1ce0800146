// Decimal numbers: one optional "+", then digits only, within the caller's maximum; and hex digits.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "text/number.hpp"

namespace qj {
namespace {

// The maximum is inclusive and also bounds the digit count: any run of leading zeros is allowed
// (the 24-character "…080" gives 80). A value one above the maximum fails, including 2^64, which
// does not fit in uint64_t.
TEST(Number, ParseUnsigned) {
  struct Case {
    std::string text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"250", UINT64_MAX, 250},
      {"+12", UINT64_MAX, 12},
      {"007", UINT64_MAX, 7},
      {"0", UINT64_MAX, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"000000000000000000000080", 65535, 80},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"5", 5, 5},
      {"7", 5, std::nullopt},  // a single digit above a small maximum
      {"0", 0, 0},
      {"1", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.value) << c.text << " max " << c.max;
  // With no maximum given, these still fail: an empty text, a sign alone or twice, a minus, blanks
  // on either side, a hex prefix, an exponent and a non-ASCII digit.
  for (const char* bad : {"", "+", "-1", "1a", " 1", "1 ", "++1", "+-1", "0x10", "1e3", "١"})
    EXPECT_EQ(parse_unsigned(bad), std::nullopt) << bad;
}

// parse_digits is parse_unsigned without the "+". Its limit of 2^63 is accepted, and one more is
// rejected.
TEST(Number, ParseDigitsTakesNoSign) {
  EXPECT_EQ(parse_digits("42"), 42u);
  EXPECT_EQ(parse_digits("+42"), std::nullopt);
  EXPECT_EQ(parse_digits(""), std::nullopt);
  EXPECT_EQ(parse_digits("9223372036854775808", uint64_t(INT64_MAX) + 1), uint64_t(INT64_MAX) + 1);
  EXPECT_EQ(parse_digits("9223372036854775809", uint64_t(INT64_MAX) + 1), std::nullopt);
}

// hex_digit gives 0-15 for both letter cases and -1 otherwise. The characters just outside each
// range ('/', ':', '@', '`', 'g') and a byte above 0x7F are among the rejects.
TEST(Number, HexDigit) {
  const std::string digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_digit(digits[i]), static_cast<int>(i)) << digits[i];
    EXPECT_EQ(hex_digit(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i)) << digits[i];
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xc3'}) EXPECT_EQ(hex_digit(c), -1) << int(c);
}

}  // namespace
}  // namespace qj
