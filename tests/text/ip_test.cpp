// Address texts: the strict dotted quad and the standard IPv6 form, and the groups they give.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "text/ip.hpp"

namespace qj {
namespace {

// Every text goes through both parsers and the three is_ predicates, which must agree with the
// parsers; SCOPED_TRACE names the text in any failure.
TEST(IpText, Forms) {
  struct Case {
    std::string text;
    bool v4, v6;
  };
  // Dotted quads need exactly four decimal parts of 0-255, with no leading zero, sign, blank or
  // port. IPv6 takes at most eight groups of one to four hex digits in either case, and at most
  // one "::", which must replace at least one group. A dotted quad may only end it and counts as
  // two groups. Zone ids, brackets and prefix lengths fail.
  const Case cases[] = {
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"1.2.3.4", true, false},
      {"203.0.113.7", true, false},
      {"256.1.1.1", false, false},
      {"1.2.3.256", false, false},
      {"01.2.3.4", false, false},  // no leading zeros
      {"010.0.0.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.4:80", false, false},
      {" 1.2.3.4", false, false},  // no blanks either side
      {"1.2.3.4 ", false, false},
      {"1.2.3.+4", false, false},
      {"1.2.3.0004", false, false},
      {"", false, false},
      {"abc", false, false},
      {"::", false, true},
      {"::1", false, true},
      {"1::", false, true},
      {"2001:db8::1", false, true},
      {"2001:db8::5", false, true},
      {"2001:DB8:0:0:0:0:0:1", false, true},
      {"1:2:3:4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7::", false, true},
      {"::2:3:4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1:2:3:4::5:6:7:8", false, false},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7::8", false, false},
      {"1::2::3", false, false},
      {":::", false, false},
      {"1:::2", false, false},
      {"1:", false, false},
      {":1", false, false},
      {":1::", false, false},
      {"12345::", false, false},
      {"::ffff:1.2.3.4", false, true},
      {"::1.2.3.4", false, true},
      {"1:2:3:4:5:6:1.2.3.4", false, true},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false},
      {"1:2:3:4:5:6::1.2.3.4", false, false},
      {"::1.2.3.04", false, false},
      {"::1.2.3.4:5", false, false},  // the dotted quad only at the end
      {"1.2.3.4::", false, false},
      {"::a.2.3.4", false, false},
      {"fe80::1%eth0", false, false},
      {"[::1]", false, false},
      {"2001:db8::/48", false, false},
      {"g::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4_strict(c.text).has_value(), c.v4);
    EXPECT_EQ(parse_ipv6_text(c.text).has_value(), c.v6);
    EXPECT_EQ(is_ipv4_text(c.text), c.v4);
    EXPECT_EQ(is_ipv6_text(c.text), c.v6);
    // is_ip_text accepts a text that either form accepts.
    EXPECT_EQ(is_ip_text(c.text), c.v4 || c.v6);
  }
}

TEST(IpText, Values) {
  EXPECT_EQ(parse_ipv4_strict("203.0.113.255"), (std::array<uint8_t, 4>{203, 0, 113, 255}));
  using G = std::array<uint16_t, 8>;
  EXPECT_EQ(parse_ipv6_text("2001:db8::a:1.2.3.4"), (G{0x2001, 0xdb8, 0, 0, 0, 0xa, 0x0102, 0x0304}));
  EXPECT_EQ(parse_ipv6_text("::"), (G{}));
  EXPECT_EQ(parse_ipv6_text("1::"), (G{1, 0, 0, 0, 0, 0, 0, 0}));
  // Upper-case hex gives the same value as lower-case.
  EXPECT_EQ(parse_ipv6_text("::FFFF"), (G{0, 0, 0, 0, 0, 0, 0, 0xffff}));
  EXPECT_EQ(parse_ipv6_text("1:2::7:8"), (G{1, 2, 0, 0, 0, 0, 7, 8}));
  EXPECT_EQ(parse_ipv6_text("1:2:3:4:5:6:7:8"), (G{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace qj
