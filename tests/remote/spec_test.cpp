// The deployment form's checks, the installer and menu answers, and the script and self-test command lines.
// The command lines are also run through a real bash (with stand-in tools on PATH), since what matters is
// what the server's shell makes of them.

#include "remote/spec.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "remote/echo_hosts.hpp"
#include "remote/server_shell.hpp"

namespace qj {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------------------
// split_comma_list

TEST(DeploySplitCommaList, Table) {
  // Each row pairs a raw comma list with the pieces split_comma_list is expected to return, in
  // order.
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // The rows pin these rules: empty and blank pieces are dropped, so an empty input gives no
  // pieces; each piece is trimmed at both ends, including the non-ASCII spaces; input order is
  // kept; a space inside a piece stays.
  const Case cases[] = {
      {"", {}},
      {",,, ,", {}},
      {"a", {"a"}},
      {" 1.2.3.4 , ,5.6.7.8,", {"1.2.3.4", "5.6.7.8"}},
      {"b,a", {"b", "a"}},
      {"\t x \n,\xC2\xA0y\xE2\x80\x83", {"x", "y"}},  // no-break space and em space are white space too
      {"a b", {"a b"}},
  };
  // The raw input is streamed into the failure message, so a failing row can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(split_comma_list(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------------------------------
// addresses

TEST(DeployIsPublicIpv4, Table) {
  // Each row pairs four octets with whether is_public_ipv4 should count them as a public address.
  struct Case {
    std::array<uint8_t, 4> a;
    bool pub;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, false},       {{10, 0, 0, 1}, false},      {{100, 63, 255, 255}, true},
      {{100, 64, 1, 1}, false},    {{100, 127, 255, 255}, false}, {{100, 128, 0, 1}, true},
      {{127, 0, 0, 1}, false},     {{169, 254, 1, 1}, false},   {{169, 253, 1, 1}, true},
      {{172, 15, 255, 255}, true}, {{172, 16, 0, 0}, false},    {{172, 31, 0, 1}, false},
      {{172, 32, 0, 1}, true},     {{192, 0, 2, 7}, false},     {{192, 0, 0, 1}, true},
      {{192, 168, 9, 9}, false},   {{198, 51, 100, 1}, false},  {{198, 18, 0, 1}, true},
      {{203, 0, 113, 5}, false},   {{203, 0, 114, 5}, true},    {{239, 255, 255, 255}, true},
      {{240, 0, 0, 0}, false},     {{255, 255, 255, 255}, false}, {{8, 8, 8, 8}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_ipv4(c.a), c.pub) << int(c.a[0]) << "." << int(c.a[1]) << "." << int(c.a[2]);
  }
}

// ---------------------------------------------------------------------------------------------------------
// check_credentials

const char* kUserMsg = "Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -)";
const char* kPassMsg = "Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -)";

// Either outcome is reduced to one string, so a single column can hold both accepted pairs and
// error messages.
TEST(DeployCheckCredentials, Table) {
  struct Case {
    std::string user, pass;
    std::string want;  // "user|pass" or the message
  };
  // The strings sit at the limits: 48 and 32 characters are accepted, while 49, and 33 (u32 +
  // "u"), are refused.
  const std::string p48(48, 'p');
  const std::string p49(49, 'p');
  const std::string u32(32, 'u');
  // Both fields are trimmed at the ends before checking, so tab and newline there are dropped.
  // Inside a field, a space, a line break, `$` or a non-ASCII letter is refused. When both fields
  // are bad, the user name's message wins, so the user name is checked first.
  const Case cases[] = {
      {"ab", "abc", "ab|abc"},
      {"  a.b_c-D9 ", "\t_.!@#%*-Zz9\n", "a.b_c-D9|_.!@#%*-Zz9"},
      {u32, p48, u32 + "|" + p48},
      {u32 + "u", "abc", kUserMsg},
      {"a", "abc", kUserMsg},
      {"a b", "abc", kUserMsg},
      {"al\xC4\xB1", "abc", kUserMsg},  // dotless i
      {"ab", "ab", kPassMsg},
      {"ab", p49, kPassMsg},
      {"ab", "pa$s", kPassMsg},
      {"ab", "p a s", kPassMsg},
      {"a", "$", kUserMsg},  // both wrong: the user's message
      {"a\nb", "abc", kUserMsg},
      {"ab", "ab\rc", kPassMsg},
  };
  for (const auto& c : cases) {
    const auto r = check_credentials(c.user, c.pass);
    // On success the pair is joined with "|"; on failure the error text is used. Either way it is
    // compared against `want`.
    const std::string got = r ? r->first + "|" + r->second : r.error();
    EXPECT_EQ(got, c.want) << c.user << " / " << c.pass;
  }
}

// ---------------------------------------------------------------------------------------------------------
// parse_prefix_groups and normalize_prefix

TEST(DeployParsePrefixGroups, Table) {
  using G = std::array<uint16_t, 8>;
  // `want` is the eight prefix groups with unused ones left zero, or nullopt when the text is
  // refused.
  struct Case {
    std::string text, subnet;
    std::optional<G> want;
  };
  // The subnet decides how many groups must be given: /64 needs four, /48 and /36 need three, and
  // /32 or an unknown subnet such as "x" needs two. For /36 the third group may be only one hex
  // digit, which becomes its top four bits: "c" gives 0xc000 (32 bits from two groups plus 4
  // bits), while "cd" or "abcd" is refused. Extra groups are allowed but dropped, though each must
  // still be valid hex. "::", empty groups, five-digit groups, non-hex digits and more than eight
  // groups are all refused.
  const Case cases[] = {
      {"2001:db8:1:2", "64", G{0x2001, 0xdb8, 1, 2}},
      {"2001:DB8:1", "48", G{0x2001, 0xdb8, 1}},
      {"2001:db8:c", "36", G{0x2001, 0xdb8, 0xc000}},
      {"2001:db8:cd", "36", std::nullopt},
      {"2001:db8", "32", G{0x2001, 0xdb8}},
      {"2001:db8", "x", G{0x2001, 0xdb8}},
      {"2001:db8:1", "64", std::nullopt},
      {"2001:db8:0:1", "48", G{0x2001, 0xdb8, 0}},
      {"2001:db8:0:zz", "48", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", "32", std::nullopt},
      {"2001:db8:abcd:1", "36", std::nullopt},
      {"2001:db8::", "48", std::nullopt},
      {"2001:db8:12345", "48", std::nullopt},
      {"2001::db8", "48", std::nullopt},
      {"2001:db8:", "48", std::nullopt},
      {"2001:db8:g", "48", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prefix_groups(c.text, c.subnet), c.want) << c.text << " /" << c.subnet;
}

// The link-local message also covers FEB0, so the range it guards is wider than addresses starting
// with fe80.
const char* kLinkLocal =
    "fe80 ile başlayan adres yerel (link-local) bir adrestir, internete çıkamaz. Sunucunuzdaki 2… veya 3… ile "
    "başlayan global IPv6 adresini girin. Sunucunuzda böyle bir adres yoksa sağlayıcınızdan IPv6 bloğu isteyin.";
// In the table, fec0, fd00, ::1, 4000 and 1fff all get this message, while 2001 and 3fff pass. So
// the accepted prefixes are those whose first group starts with 2 or 3.
const char* kNotGlobal =
    "Bu adres internete çıkabilen (global) bir IPv6 değil. Sunucunuzdaki 2… veya 3… ile başlayan IPv6 adresini "
    "girin.";

// The format error names the subnet, how many groups that subnet needs (n), and an example prefix
// of that length.
std::string format_msg(const std::string& subnet, const std::string& n, const std::string& example) {
  return "IPv6 prefix biçimi geçersiz. /" + subnet + " için ilk " + n + " bloğu (ör. " + example +
         ") ya da sunucunuzdaki tam IPv6 adresini girin.";
}

// Each row gives a typed prefix, a subnet and either the normalized prefix or the exact error text
// normalize_prefix should return.
TEST(DeployNormalizePrefix, Table) {
  struct Case {
    std::string prefix, subnet, want;
  };
  // Normalizing lowercases the groups, strips leading zeros, expands "::" and truncates a full
  // address to the groups the subnet needs. For /36, "2001:db8:abcd::1" keeps only the top digit
  // of the third group, giving "2001:db8:a". A "/len" suffix counts only when bare digits follow
  // the slash: "/ 48", "/", "/x" and "/1234" are refused. A space before the slash is trimmed
  // away. A line break inside the text is refused. The unknown subnet "7" asks for two groups.
  const Case cases[] = {
      {"2001:DB8:0:1/64", "64", "2001:db8:0:1"},
      {"2001:DB8:0:1/64", "48", "2001:db8:0"},
      {" 2001:0db8:00ab:0001 ", "64", "2001:db8:ab:1"},
      {"2001:db8:abcd::1", "36", "2001:db8:a"},
      {"2001:db8:c", "36", "2001:db8:c"},
      {"2001:db8:cd", "36", format_msg("36", "3", "2001:19f0:a")},
      {"2001:db8:1:2:3:4:5:6", "32", "2001:db8"},
      {"2001:db8::", "48", "2001:db8:0"},
      {"3fff:1:2:3", "64", "3fff:1:2:3"},
      {"2001:db8:1/ 48", "48", format_msg("48", "3", "2001:19f0:ac01")},  // only bare digits are a length
      {"2001:db8:1 /48", "48", "2001:db8:1"},
      {"2001:db8:1:2/1234", "64", format_msg("64", "4", "2001:19f0:ac01:1234")},
      {"2001:db8:1:2/", "64", format_msg("64", "4", "2001:19f0:ac01:1234")},
      {"2001:db8:1/x", "48", format_msg("48", "3", "2001:19f0:ac01")},
      {"", "32", format_msg("32", "2", "2001:19f0")},
      {"zz", "7", format_msg("7", "2", "2001:19f0")},
      {"2001:db8:1\n2", "48", format_msg("48", "3", "2001:19f0:ac01")},
      {"fe80::1", "64", kLinkLocal},
      {"FEB0:1:2:3", "64", kLinkLocal},
      {"fec0::1", "64", kNotGlobal},
      {"fd00::1", "64", kNotGlobal},
      {"::1", "64", kNotGlobal},
      {"4000::1", "64", kNotGlobal},
      {"1fff::1", "64", kNotGlobal},
  };
  for (const auto& c : cases) {
    const auto r = normalize_prefix(c.prefix, c.subnet);
    // Success and failure collapse to one string, so the expected prefix and the expected message
    // share the `want` column.
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.prefix << " /" << c.subnet;
  }
}

// ---------------------------------------------------------------------------------------------------------
// parse_whitelist

TEST(DeployParseWhitelist, Table) {
  std::string fifty, fifty_one;
  for (int i = 0; i < 51; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    if (i < 50) fifty += ip + ",";
    fifty_one += ip + ",";
  }
  struct Case {
    std::string text;
    std::vector<std::string> ips;
    std::string msg;
  };
  const Case cases[] = {
      {"1.2.3.4, 2001:db8::1", {"1.2.3.4", "2001:db8::1"}, ""},
      {" 2001:DB8::0001 ", {"2001:DB8::0001"}, ""},  // kept as typed, not rewritten
      {"", {}, "Beyaz liste için en az bir IP girin"},
      {" , ,,", {}, "Beyaz liste için en az bir IP girin"},
      {"1.2.3.0/24", {}, "Geçersiz IP: 1.2.3.0/24"},
      {"1.2.3.4, 1.2.3.4-9", {}, "Geçersiz IP: 1.2.3.4-9"},
      {"1.2.3.4\n5.6.7.8", {}, "Geçersiz IP: 1.2.3.4\n5.6.7.8"},
      {fifty, {}, ""},
      {fifty_one, {}, "En fazla 50 IP"},
      {fifty_one + "bad", {}, "Geçersiz IP: bad"},  // entries are checked before the count
  };
  for (const auto& c : cases) {
    const auto r = parse_whitelist(c.text);
    if (c.msg.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // The fifty-entry row leaves `ips` empty, so for it only acceptance is checked, not the list
      // itself.
      if (!c.ips.empty()) {
        EXPECT_EQ(*r, c.ips);
      }
    } else {
      // "(kabul)" stands in for an unexpected acceptance, so the mismatch is printed instead of
      // reading error() from a value.
      EXPECT_EQ(r ? "(kabul)" : r.error(), c.msg) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// validate_form

DeployForm v6_form() {
  // This is a valid IPv6 form; each case below changes one or two fields, so the change alone
  // decides the outcome.
  DeployForm f;
  f.kind = AddressKind::Ipv6;
  f.prefix = "2001:db8:1:2";
  f.subnet = "64";
  f.count = "100";
  return f;
}

// Count "0" and the bad prefix and subnet would be refused in an IPv6 set. This form is accepted,
// which shows those fields are skipped for IPv4. The empty `ipv4` stands for the server's main
// address.
DeployForm v4_form() {
  DeployForm f;
  f.kind = AddressKind::Ipv4;
  f.prefix = "garbage";  // IPv6 fields are not looked at for an IPv4 set
  f.subnet = "x";
  f.count = "0";
  f.ipv4 = "";
  f.port = "20000";
  return f;
}

TEST(DeployValidateForm, Messages) {
  std::string many_v4;
  // i/256 and i%256 give the third and fourth octets: i = 256 yields 10.0.1.0. That makes 257
  // distinct addresses, one over the limit of 256.
  for (int i = 0; i < 257; ++i) many_v4 += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",";
  struct Case {
    const char* name;
    DeployForm form;
    std::string msg;
  };
  // The form is taken by value, so each case edits its own copy of the baseline.
  auto with = [](DeployForm f, auto edit) {
    edit(f);
    return f;
  };
  // Authentication is checked before the prefix: a short password wins over the bad prefix "zz".
  // IPv4 entries are refused for a leading zero, a port or extra octets. The port must be
  // 1025–65000. "4294987296" is 2^32 + 20000, so a value wrapped to 32 bits would look like the
  // valid 20000; the row expects a refusal. The subnet must be exactly one of the four values, and
  // even a leading blank is refused. Count must be 1–100000 and rotation minutes 1–60.
  const Case cases[] = {
      {"auth first", with(v6_form(), [](auto& f) {
         // The comma operator chains the assignments inside a single expression statement.
         f.auth = ProxyAuth::Manual, f.auth_user = "user", f.auth_pass = "x", f.prefix = "zz";
       }), kPassMsg},
      {"whitelist empty", with(v4_form(), [](auto& f) { f.auth = ProxyAuth::Whitelist, f.auth_ips = ","; }),
       "Beyaz liste için en az bir IP girin"},
      {"v4 leading zero", with(v4_form(), [](auto& f) { f.ipv4 = "1.2.3.4, 010.0.0.1"; }), "Geçersiz IPv4: 010.0.0.1"},
      {"v4 with port", with(v4_form(), [](auto& f) { f.ipv4 = "1.2.3.4:80"; }), "Geçersiz IPv4: 1.2.3.4:80"},
      {"v4 sixteen chars", with(v4_form(), [](auto& f) { f.ipv4 = "1.2.3.4.5.6.7.89"; }),
       "Geçersiz IPv4: 1.2.3.4.5.6.7.89"},
      {"v4 257", with(v4_form(), [&](auto& f) { f.ipv4 = many_v4; }), "En fazla 256 IPv4 adresi"},
      {"v4 bad entry before count", with(v4_form(), [&](auto& f) { f.ipv4 = many_v4 + "x"; }), "Geçersiz IPv4: x"},
      {"port 1024", with(v4_form(), [](auto& f) { f.port = "1024"; }), "Port 1025-65000 arası olmalı"},
      {"port 65001", with(v4_form(), [](auto& f) { f.port = "65001"; }), "Port 1025-65000 arası olmalı"},
      {"port text", with(v4_form(), [](auto& f) { f.port = "20k"; }), "Port 1025-65000 arası olmalı"},
      {"port minus", with(v4_form(), [](auto& f) { f.port = "-2000"; }), "Port 1025-65000 arası olmalı"},
      {"port overflow", with(v4_form(), [](auto& f) { f.port = "4294987296"; }), "Port 1025-65000 arası olmalı"},
      {"port empty", with(v4_form(), [](auto& f) { f.port = ""; }), "Port 1025-65000 arası olmalı"},
      {"subnet blank", with(v6_form(), [](auto& f) { f.subnet = " 64"; }), "Subnet 64/48/36/32 olmalı"},
      {"subnet 56", with(v6_form(), [](auto& f) { f.subnet = "56"; }), "Subnet 64/48/36/32 olmalı"},
      {"prefix", with(v6_form(), [](auto& f) { f.prefix = "fe80::1"; }), kLinkLocal},
      {"count 0", with(v6_form(), [](auto& f) { f.count = "0"; }), "Proxy adedi 1-100000 arası olmalı"},
      {"count 100001", with(v6_form(), [](auto& f) { f.count = "100001"; }), "Proxy adedi 1-100000 arası olmalı"},
      {"count text", with(v6_form(), [](auto& f) { f.count = "1e3"; }), "Proxy adedi 1-100000 arası olmalı"},
      {"rotation 0", with(v6_form(), [](auto& f) { f.rotation = true, f.rotation_min = "0"; }),
       "Rotasyon sıklığı 1-60 dakika olmalı"},
      {"rotation 61", with(v6_form(), [](auto& f) { f.rotation = true, f.rotation_min = "61"; }),
       "Rotasyon sıklığı 1-60 dakika olmalı"},
  };
  for (const auto& c : cases) {
    const auto r = validate_form(c.form);
    EXPECT_EQ(r ? std::string("(kabul)") : r.error(), c.msg) << c.name;
  }
}

TEST(DeployValidateForm, Plans) {
  struct Case {
    const char* name;
    DeployForm form;
    DeploySpec want;
  };
  auto with = [](DeployForm f, auto edit) {
    edit(f);
    return f;
  };
  // This builds an expected spec from defaults, so fields a case leaves alone must stay at their
  // default in the result.
  auto spec = [](auto edit) {
    DeploySpec s;
    edit(s);
    return s;
  };
  // Each row gives a form that must be accepted and the exact spec validate_form must turn it
  // into.
  const Case cases[] = {
      {"v4 main address", v4_form(), spec([](auto& s) { s.port = 20000, s.ipv4_mode = true; })},
      {"v4 list with gaps",
       with(v4_form(), [](auto& f) {
         // Rotation with unreadable minutes is still accepted here, because an IPv4 set carries no
         // rotation: the expected spec has none.
         f.ipv4 = " 1.2.3.4 , ,5.6.7.8,", f.port = " +1025 ", f.protocol = ProxyProtocol::Socks5, f.log = true;
         f.rotation = true, f.rotation_min = "x";
       }),
       spec([](auto& s) {
         // Blank and empty list pieces vanish, and the addresses are rejoined with bare commas. "
         // +1025 " is read as 1025, so blanks and a leading plus are allowed in numbers.
         s.ipv4 = "1.2.3.4,5.6.7.8", s.port = 1025, s.ipv4_mode = true, s.socks5 = true, s.log = true;
       })},
      {"v4 port 65000", with(v4_form(), [](auto& f) { f.port = "65000"; }),
       spec([](auto& s) { s.port = 65000, s.ipv4_mode = true; })},
      {"v6 rotation off ignores minutes", with(v6_form(), [](auto& f) { f.rotation_min = "junk", f.ipv4 = "bad"; }),
       spec([](auto& s) { s.prefix = "2001:db8:1:2", s.subnet = "64", s.count = 100; })},
      {"v6 full", with(v6_form(), [](auto& f) {
         // The prefix is cut to the /48 groups and lowercased, and the trimmed " 60 " gives 60.
         // User and password are trimmed too, as the expected "bob" and "s3cret!" show.
         f.prefix = "2001:DB8:0:1/64", f.subnet = "48", f.count = "+100000", f.rotation = true, f.rotation_min = " 60 ";
         f.auth = ProxyAuth::Manual, f.auth_user = " bob ", f.auth_pass = " s3cret! ";
       }),
       spec([](auto& s) {
         s.prefix = "2001:db8:0", s.subnet = "48", s.count = 100000, s.rotation = 60;
         s.auth = AuthPlan{ProxyAuth::Manual, "bob", "s3cret!", {}};
       })},
      {"v6 count 1 rotation 1 whitelist", with(v6_form(), [](auto& f) {
         // With whitelist auth, auth_user and auth_pass are not copied: the expected plan holds
         // empty strings.
         f.count = "1", f.rotation = true, f.rotation_min = "1", f.auth = ProxyAuth::Whitelist;
         f.auth_ips = "1.2.3.4, 2001:db8::1";
       }),
       spec([](auto& s) {
         s.prefix = "2001:db8:1:2", s.subnet = "64", s.count = 1, s.rotation = 1;
         s.auth = AuthPlan{ProxyAuth::Whitelist, "", "", {"1.2.3.4", "2001:db8::1"}};
       })},
      {"none", with(v6_form(), [](auto& f) { f.auth = ProxyAuth::None, f.auth_user = "x"; }),
       spec([](auto& s) { s.prefix = "2001:db8:1:2", s.subnet = "64", s.count = 100, s.auth.kind = ProxyAuth::None; })},
  };
  for (const auto& c : cases) {
    const auto r = validate_form(c.form);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// A line break typed into any form text must never reach the installer as an extra answer: it is trimmed
// away at the ends, and refused inside.
TEST(DeployValidateForm, LineBreaksNeverBecomeAnswers) {
  struct Case {
    const char* name;
    DeployForm form;
    bool accepted;
  };
  auto with = [](DeployForm f, auto edit) {
    edit(f);
    return f;
  };
  auto manual = [](DeployForm f) {
    f.auth = ProxyAuth::Manual, f.auth_user = "user", f.auth_pass = "pass";
    return f;
  };
  auto whitelist = [](DeployForm f) {
    f.auth = ProxyAuth::Whitelist, f.auth_ips = "1.2.3.4";
    return f;
  };
  const Case cases[] = {
      {"user inside", with(manual(v6_form()), [](auto& f) { f.auth_user = "us\ner"; }), false},
      {"user around", with(manual(v6_form()), [](auto& f) { f.auth_user = "\nuser\r\n"; }), true},
      {"pass inside", with(manual(v6_form()), [](auto& f) { f.auth_pass = "pa\nss"; }), false},
      {"pass CR", with(manual(v6_form()), [](auto& f) { f.auth_pass = "pa\rss"; }), false},
      {"pass around", with(manual(v6_form()), [](auto& f) { f.auth_pass = "\tpass\n"; }), true},
      {"whitelist inside", with(whitelist(v4_form()), [](auto& f) { f.auth_ips = "1.2.3.4\n2"; }), false},
      {"whitelist around", with(whitelist(v4_form()), [](auto& f) { f.auth_ips = "1.2.3.4\n,\n5.6.7.8\n"; }), true},
      {"ipv4 inside", with(v4_form(), [](auto& f) { f.ipv4 = "1.2.3.4\n5.6.7.8"; }), false},
      {"ipv4 around", with(v4_form(), [](auto& f) { f.ipv4 = "\n1.2.3.4\n"; }), true},
      {"port", with(v4_form(), [](auto& f) { f.port = "20\n000"; }), false},
      {"prefix inside", with(v6_form(), [](auto& f) { f.prefix = "2001:db8\n:1:2"; }), false},
      {"prefix around", with(v6_form(), [](auto& f) { f.prefix = "\n2001:db8:1:2\n"; }), true},
      {"subnet", with(v6_form(), [](auto& f) { f.subnet = "64\n"; }), false},
      {"count", with(v6_form(), [](auto& f) { f.count = "1\n0"; }), false},
      {"minutes", with(v6_form(), [](auto& f) { f.rotation = true, f.rotation_min = "1\n0"; }), false},
      {"minutes around", with(v6_form(), [](auto& f) { f.rotation = true, f.rotation_min = "\n10\n"; }), true},
  };
  for (const auto& c : cases) {
    const auto r = validate_form(c.form);
    ASSERT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) continue;
    const std::string answers = deploy_answers(*r);
    for (char ch : answers) {
      // No byte below 0x20 other than LF may appear, so trimmed CR, tab or line breaks cannot leak
      // into the answers.
      EXPECT_FALSE(ch != '\n' && static_cast<unsigned char>(ch) < 0x20) << c.name;
    }
    // One line per answer: the base count of its set plus the extra authentication lines.
    const std::size_t lines = std::count(answers.begin(), answers.end(), '\n');
    // This cross-checks DeployAnswers: the IPv6 set with rotation is 12 lines (the minutes add
    // one), without rotation 11, and the IPv4 set 9. Manual adds the user and password lines, and
    // whitelist adds the address line.
    const std::size_t base = r->ipv4_mode ? 9 : (r->rotation ? 12 : 11);
    const std::size_t auth_extra = r->auth.kind == ProxyAuth::Manual ? 2 : r->auth.kind == ProxyAuth::Whitelist ? 1 : 0;
    EXPECT_EQ(lines, base + auth_extra) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------------
// spec_summary

TEST(DeploySpecSummary, Table) {
  struct Case {
    const char* name;
    DeploySpec spec;
    Rows rows;
  };
  // Specs are built directly, not through validate_form, so summary rows can be checked for each
  // mode apart from form parsing.
  DeploySpec v6;
  v6.prefix = "2001:db8:1:2", v6.subnet = "64", v6.count = 100, v6.rotation = 10;
  v6.auth = AuthPlan{ProxyAuth::Manual, "bob", "secret", {}};
  DeploySpec v4;
  v4.ipv4_mode = true, v4.port = 20000, v4.socks5 = true, v4.log = true;
  v4.auth = AuthPlan{ProxyAuth::Whitelist, "", "", {"1.2.3.4", "2001:db8::1"}};
  DeploySpec v4_list = v4;
  v4_list.ipv4 = "1.2.3.4,5.6.7.8";
  v4_list.auth = AuthPlan{ProxyAuth::None, "", "", {}};
  // The AuthPlan is left at its default, which the summary shows as random user/password.
  DeploySpec v6_plain;
  v6_plain.prefix = "2001:db8", v6_plain.subnet = "32", v6_plain.count = 5;
  // In IPv6 mode the rows start with prefix, subnet (with a slash) and count, and end with
  // rotation. The user row is added only for Manual. IPv4 mode has no prefix rows. Its IPv4 row
  // reads "Sunucu ana IP" when the list is empty. Whitelist adds allowed IPs joined with ", ".
  const Case cases[] = {
      {"v6 manual", v6,
       {{"Prefix", "2001:db8:1:2"},
        {"Subnet", "/64"},
        {"Adet", "100"},
        {"Protokol", "HTTP"},
        {"Kimlik doğrulama", "Tek kullanıcı/şifre"},
        {"Log", "Kapalı"},
        {"Rotasyon", "10 dakikada bir"},
        {"Kullanıcı", "bob"}}},
      {"v4 whitelist", v4,
       {{"Protokol", "SOCKS5"},
        {"Kimlik doğrulama", "IP beyaz listesi"},
        {"IPv4", "Sunucu ana IP"},
        {"Başlangıç portu", "20000"},
        {"Log", "Açık"},
        {"İzinli IP", "1.2.3.4, 2001:db8::1"}}},
      {"v4 none", v4_list,
       {{"Protokol", "SOCKS5"},
        {"Kimlik doğrulama", "Şifresiz"},
        {"IPv4", "1.2.3.4,5.6.7.8"},
        {"Başlangıç portu", "20000"},
        {"Log", "Açık"}}},
      {"v6 random", v6_plain,
       {{"Prefix", "2001:db8"},
        {"Subnet", "/32"},
        {"Adet", "5"},
        {"Protokol", "HTTP"},
        {"Kimlik doğrulama", "Rastgele kullanıcı/şifre"},
        {"Log", "Kapalı"},
        {"Rotasyon", "Kapalı"}}},
  };
  for (const auto& c : cases) {
    const Rows rows = spec_summary(c.spec);
    EXPECT_EQ(rows, c.rows) << c.name;
    // The password "secret" must not appear in any value, so the summary never shows it.
    for (const auto& [label, value] : rows) EXPECT_EQ(value.find("secret"), std::string::npos) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------------
// installer answers

TEST(DeployAnswers, Table) {
  struct Case {
    const char* name;
    DeploySpec spec;
    std::string text;
  };
  // These specs are built directly and fed to deploy_answers, and each must match its full answer
  // text exactly.
  DeploySpec v6;
  v6.prefix = "2001:db8:1:2", v6.subnet = "64", v6.count = 100, v6.rotation = 10;
  DeploySpec v6_norot = v6;
  v6_norot.rotation.reset();
  v6_norot.socks5 = true, v6_norot.log = true;
  // A colon in the password is passed through unchanged in the answer text.
  v6_norot.auth = AuthPlan{ProxyAuth::Manual, "bob", "pa:ss", {}};
  DeploySpec v4;
  v4.ipv4_mode = true, v4.port = 20000;
  v4.auth = AuthPlan{ProxyAuth::Whitelist, "", "", {"1.2.3.4", "2001:db8::1"}};
  DeploySpec v4_list = v4;
  v4_list.ipv4 = "1.2.3.4,5.6.7.8", v4_list.socks5 = true, v4_list.log = true;
  v4_list.auth = AuthPlan{ProxyAuth::None, "", "", {}};
  // Answers are newline-ended lines that always close with an empty line, "0" and another empty
  // line. The IPv4 main address is sent as an empty line. The rotation minutes appear only when
  // rotation is set. Auth lines come from auth_answers in the middle of each set.
  const Case cases[] = {
      {"v6 rotation", v6, "1\n2001:db8:1:2\n64\n100\n1\n1\nh\ne\n10\n\n0\n\n"},
      {"v6 no rotation", v6_norot, "1\n2001:db8:1:2\n64\n100\n2\n2\nbob\npa:ss\ne\nh\n\n0\n\n"},
      {"v4 empty list", v4, "1\n\n1\n4\n1.2.3.4,2001:db8::1\n20000\nh\n\n0\n\n"},
      {"v4 list", v4_list, "1\n1.2.3.4,5.6.7.8\n2\n3\n20000\ne\n\n0\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(deploy_answers(c.spec), c.text) << c.name;
}

// Each row pairs an AuthPlan with the exact menu lines auth_answers should produce for it.
TEST(DeployAuthAnswers, Table) {
  struct Case {
    AuthPlan plan;
    std::vector<std::string> lines;
  };
  // Random sends just "1" and ignores any user, password or IPs in the plan. Manual adds the user
  // and password lines. None sends "3". Whitelist adds the IPs joined by commas without spaces.
  const Case cases[] = {
      {{ProxyAuth::Random, "u", "p", {"1.1.1.1"}}, {"1"}},
      {{ProxyAuth::Manual, "user", "pass", {}}, {"2", "user", "pass"}},
      {{ProxyAuth::None, "", "", {}}, {"3"}},
      {{ProxyAuth::Whitelist, "", "", {"1.2.3.4", "5.6.7.8"}}, {"4", "1.2.3.4,5.6.7.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_answers(c.plan), c.lines);
}

// ---------------------------------------------------------------------------------------------------------
// running the command lines in a real shell

#ifndef _WIN32  // bash runs the command lines (the remote servers' shell)
struct TempDir {
  // mkdtemp replaces the XXXXXX and creates the directory. The destructor removes it with
  // everything written into it.
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/qj-deploy-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path write(const std::string& name, const std::string& text, bool exec = false) const {
    const auto p = path / name;
    std::ofstream(p, std::ios::binary) << text;
    if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
};

// Runs `command` with bash -c, `input` on standard input and `dir` first on PATH; gives standard output.
std::string run_shell(const TempDir& dir, const std::string& command, const std::string& input) {
  // The command and the input go into files, so neither needs quoting inside the popen line.
  // `$(cat ...)` hands the whole command to bash -c as one argument.
  const auto cmd_file = dir.write("cmd.txt", command);
  const auto in_file = dir.write("stdin.txt", input);
  const std::string line = "PATH='" + dir.path.string() + "':\"$PATH\" bash -c \"$(cat '" + cmd_file.string() +
                           "')\" < '" + in_file.string() + "'";
  std::string out;
  // Only standard output is captured, and the exit status from pclose is ignored. So a test sees
  // stderr only where the command itself redirects it.
  if (FILE* p = popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}
#endif  // the shell runs

// The expected text shows the layout: `set --` supplies the peer address, the limit in seconds and
// the Base64 script. Then the environment is exported, the script runs under timeout with stderr
// merged, and the end marker carries the exit status.
TEST(DeployRunScriptCommand, ExactText) {
  const auto peer = asio::ip::make_address("8.8.4.4");
  EXPECT_EQ(run_script_command("echo hi\r\n", 1500, peer),
            "set -- '8.8.4.4' '1500' 'ZWNobyBoaQo='\n"
            "export TERM=dumb LANG=C.UTF-8 QJ_PUBLIC_IPV4=\"$1\"\n"
            "timeout \"$2\" bash -c \"$(printf %s \"$3\" | base64 -d)\" 2>&1\n"
            "echo \"QJ_RUN_DONE_$?\"");
  // CR LF pairs become LF, so both forms of a script travel as the same Base64 text; a lone CR stays.
  EXPECT_EQ(run_script_command("a\r\nb\r\n", 300, std::nullopt), run_script_command("a\nb\n", 300, std::nullopt));
  // Only CR LF pairs are rewritten, so a lone CR stays in the script and changes the Base64 text.
  EXPECT_NE(run_script_command("a\rb\n", 300, std::nullopt), run_script_command("ab\n", 300, std::nullopt));
}

// Each row gives an optional peer address and the text expected in the first `set --` argument.
TEST(DeployRunScriptCommand, PublicAddress) {
  struct Case {
    std::optional<asio::ip::address> peer;
    std::string exported;
  };
  auto a = [](const char* s) { return std::optional<asio::ip::address>(asio::ip::make_address(s)); };
  // Only public IPv4 peers are exported. Private, shared, link-local, documentation and IPv6 peers
  // give an empty string, and so does an IPv4-mapped IPv6 address or no peer at all.
  const Case cases[] = {
      {a("100.64.1.1"), ""},     {a("169.254.1.1"), ""}, {a("172.31.0.1"), ""},
      {a("203.0.113.5"), ""},    {a("2001:db8::1"), ""}, {a("::ffff:8.8.8.8"), ""},
      {std::nullopt, ""},        {a("172.32.0.1"), "172.32.0.1"}, {a("100.128.0.1"), "100.128.0.1"},
  };
  for (const auto& c : cases) {
    const std::string cmd = run_script_command("true", 10, c.peer);
    // The script is always "true", so the Base64 argument is the same in every row and only the
    // address can differ.
    EXPECT_TRUE(cmd.starts_with("set -- '" + c.exported + "' '10' 'dHJ1ZQ=='\n")) << cmd;
  }
}

#ifndef _WIN32  // bash runs the command lines (the remote servers' shell)
TEST(DeployRunScriptCommand, RunsInBash) {
  TempDir dir;
  // The script reads its answers from standard input, sees the environment, writes to both streams, and
  // its exit status follows the end marker; CR LF line ends arrive as LF.
  const std::string script =
      "read -r a\r\nread -r b\r\necho \"A=$a B=$b T=$TERM L=$LANG P=$QJ_PUBLIC_IPV4 Ö\"\r\necho err >&2\r\n"
      "q='it'\"'\"'s'\r\necho \"$q\"\r\nexit 3\r\n";
  // stderr's "err" shows up in the captured output only because the command line merges 2>&1. Exit
  // 3 reaches the marker through $?.
  const std::string out = run_shell(dir, run_script_command(script, 20, asio::ip::make_address("8.8.8.8")), "x y\nz\n");
  EXPECT_EQ(out, "A=x y B=z T=dumb L=C.UTF-8 P=8.8.8.8 Ö\nerr\nit's\nQJ_RUN_DONE_3\n");
  // The remote limit ends a script that runs too long, with timeout's status 124.
  const std::string slow = run_shell(dir, run_script_command("sleep 5", 1, std::nullopt), "");
  EXPECT_EQ(slow, "QJ_RUN_DONE_124\n");
}
#endif  // the shell runs

// ---------------------------------------------------------------------------------------------------------
// self-test

TEST(DeploySelftestCommand, ArgumentsOfThePackedCommand) {
  const std::string path = "/root/3proxy/proxyler.txt";
  // The scheme is socks5h when the second argument is set and http otherwise. The third argument
  // picks the IPv4 URL pair instead of the IPv6 pair. The packed script text follows the `set --`
  // line unchanged.
  EXPECT_EQ(selftest_command(path, true, false),
            "set -- '/root/3proxy/proxyler.txt' 'socks5h' 'https://api64.ipify.org' 'https://ifconfig.co/ip'\n" +
                std::string(server_shell::deploy_selftest));
  // A single quote in the path is written as '\'' so the path stays one shell word.
  EXPECT_EQ(selftest_command("/root/it's.txt", false, true),
            "set -- '/root/it'\\''s.txt' 'http' 'https://api.ipify.org' 'https://ipv4.icanhazip.com'\n" +
                std::string(server_shell::deploy_selftest));
  ASSERT_EQ(std::string(kSelftestUrlsIpv4), "https://api.ipify.org https://ipv4.icanhazip.com");
  ASSERT_EQ(std::string(kSelftestUrlsIpv6), "https://api64.ipify.org https://ifconfig.co/ip");
}

#ifndef _WIN32  // bash runs the command lines (the remote servers' shell)
// A stand-in curl on PATH records its arguments and answers as told by the environment.
TEST(DeploySelftestCommand, RunsInBash) {
  TempDir dir;
  // Each call appends its arguments, separated by "|", plus a newline to the log. The log's line
  // count then gives the call number n. eval reads QJ_OUT_n and QJ_RC_n (default 0), so each case
  // scripts the reply and exit status of every call.
  const std::string curl =
      "#!/bin/sh\n"
      "printf '%s|' \"$@\" >> \"$QJ_CURL_LOG\"; echo >> \"$QJ_CURL_LOG\"\n"
      "n=$(wc -l < \"$QJ_CURL_LOG\")\n"
      "eval \"out=\\${QJ_OUT_$n}\"; eval \"rc=\\${QJ_RC_$n:-0}\"\n"
      "printf %s \"$out\"; exit $rc\n";
  dir.write("curl", curl, true);
  const auto log = dir.path / "curl.log";
  const auto list = dir.write("it's list.txt", "\n   \n1.2.3.4:3128:user:pa:ss\n5.6.7.8:1:x:y\n");
  const auto nocred = dir.write("plain.txt", "9.9.9.9:8080\n");
  struct Case {
    const char* name;
    std::filesystem::path list;
    bool socks5;
    std::string env;
    std::string out;
    std::string calls;
  };
  const std::string u1 = "https://api64.ipify.org", u2 = "https://ifconfig.co/ip";
  ASSERT_EQ(std::string(kSelftestUrlsIpv6), u1 + " " + u2);
  const Case cases[] = {
      {"first try answers", list, true, "QJ_OUT_1=2001:db8::7", "QJ_ST_OK:2001:db8::7\nQJ_ST_DONE\n",
       "-s|-m|20|-x|socks5h://1.2.3.4:3128|-U|user:pa:ss|" + u1 + "|\n"},
      {"second try answers", list, false, "QJ_RC_1=7 QJ_OUT_2=1.2.3.4", "QJ_ST_OK:1.2.3.4\nQJ_ST_DONE\n",
       "-s|-m|20|-x|http://1.2.3.4:3128|-U|user:pa:ss|" + u1 + "|\n-s|-m|20|-x|http://1.2.3.4:3128|-U|user:pa:ss|" +
           u2 + "|\n"},
      {"both fail", list, true, "QJ_RC_1=7 QJ_RC_2=28", "QJ_ST_FAIL:28\nQJ_ST_DONE\n", ""},
      {"last prints nothing", list, true, "QJ_RC_1=7", "QJ_ST_DONE\n", ""},
      {"no credentials", nocred, false, "QJ_OUT_1=9.9.9.9", "QJ_ST_OK:9.9.9.9\nQJ_ST_DONE\n",
       "-s|-m|20|-x|http://9.9.9.9:8080|" + u1 + "|\n"},
  };
  for (const auto& c : cases) {
    // The log is removed so call numbering, and thus which QJ_OUT_n and QJ_RC_n apply, restarts at
    // 1 for each case.
    std::filesystem::remove(log);
    const std::string cmd = "export QJ_CURL_LOG='" + log.string() + "' " + c.env + "; " +
                            selftest_command(c.list.string(), c.socks5, false);
    EXPECT_EQ(run_shell(dir, cmd, ""), c.out) << c.name;
    if (!c.calls.empty()) {
      std::ifstream in(log);
      const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(calls, c.calls) << c.name;
    }
  }
  // Without curl nothing is tried.
  TempDir bare;
  // Setting PATH to a missing directory hides every curl, so the script reports NOCURL before any
  // attempt.
  const std::string cmd = "PATH=/nonexistent; " + selftest_command(list.string(), true, true);
  EXPECT_EQ(run_shell(bare, cmd, ""), "QJ_ST_NOCURL\nQJ_ST_DONE\n");
}
#endif  // the shell runs

// ---------------------------------------------------------------------------------------------------------
// the deployment's IPv6 check

TEST(DeployFirstAddressInPrefix, Table) {
  struct Case {
    std::vector<std::string> addresses;
    std::string prefix, subnet;
    bool in;
  };
  // These two addresses lie in different /48s, and both prefixes match, so any listed address can
  // match, not only the first.
  const std::vector<std::string> two = {"2001:db8:1::5", "2001:db8:2::5"};
  // Entries that are not plain addresses are skipped: "junk", a leading blank and "/64". In the
  // fourth row only the last address makes it true. For /36, the prefix digit a covers
  // 2001:db8:a000–afff. An empty list or an unreadable prefix gives false.
  const Case cases[] = {
      {two, "2001:db8:1", "48", true},
      {two, "2001:db8:2", "48", true},
      {two, "2001:db8:3", "48", false},
      {{"junk", " 2001:db8:1::5", "2001:db8:1::5/64", "2001:db8:1:0:0:0:0:9"}, "2001:db8:1:0", "64", true},
      {{"junk", " 2001:db8:1::5", "2001:db8:1::5/64"}, "2001:db8:1:0", "64", false},
      {{"2001:db8:1:1::5"}, "2001:db8:1:0", "64", false},
      {{"2001:db8:afff::1"}, "2001:db8:a", "36", true},
      {{"2001:db8:9fff::1"}, "2001:db8:a", "36", false},
      {{"2001:db8:ffff::1"}, "2001:db8", "32", true},
      {{"2001:db9::1"}, "2001:db8", "32", false},
      // "+48" is no subnet name (two groups are read) but a length of 48 bits
      {{"2001:db8:0:7::5"}, "2001:db8", "+48", true},
      {{"2001:db8:1::5"}, "2001:db8", "+48", false},
      {{"2001:db8:1:7::5"}, "2001:db8", "x", false},      // not a number: 64 bits of 2001:db8::
      {{"2001:db8::5"}, "2001:db8", "x", true},
      {{"2001:db8:1::5"}, "bad", "48", false},
      {{}, "2001:db8:1", "48", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_address_in_prefix(c.addresses, c.prefix, c.subnet), c.in) << c.prefix << " /" << c.subnet;
  }
}

TEST(DeployIpv6Lines, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Lines are trimmed and CR is dropped. Only lines that parse as IPv6 addresses are kept,
  // including link-local and IPv4-mapped ones. The marker, plain IPv4 and "/64" forms are dropped.
  // A final line without a newline still counts.
  const Case cases[] = {
      {"", {}},
      {"2001:db8::1\r\n  fe80::1  \nQJ_V6_DONE\n::ffff:1.2.3.4\n1.2.3.4\n2001:db8::1/64\n", 
       {"2001:db8::1", "fe80::1", "::ffff:1.2.3.4"}},
      {"2001:db8::2", {"2001:db8::2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6_lines(c.text), c.lines) << c.text;
}

// ---------------------------------------------------------------------------------------------------------
// management menu

ManageRequest req(ManageKind kind, auto edit) {
  ManageRequest r;
  r.kind = kind;
  edit(r);
  return r;
}

TEST(DeployManageRequest, LabelsAndAnswers) {
  struct Case {
    ManageRequest r;
    std::string label;
    std::string answers;
  };
  auto none = [](auto&) {};
  // Answers are the menu number, the submenu number and any values, then an empty line, "0" and
  // "0". Manual auth values go out untrimmed (" u "). Whitelist entries are trimmed and joined
  // with ", ", and an empty entry leaves an empty line. AddProxies and AddIp share the same menu
  // path. SetLog sends the same lines for on and off; only the label differs.
  const Case cases[] = {
      {req(ManageKind::SetAuth, none), "Kimlik doğrulama: Rastgele kullanıcı/şifre", "6\n1\n1\n\n0\n0\n"},
      {req(ManageKind::SetAuth, [](auto& r) { r.auth = AuthPlan{ProxyAuth::Manual, " u ", "p:w", {}}; }),
       "Kimlik doğrulama: Tek kullanıcı/şifre", "6\n1\n2\n u \np:w\n\n0\n0\n"},
      {req(ManageKind::SetAuth, [](auto& r) { r.auth.kind = ProxyAuth::None; }), "Kimlik doğrulama: Şifresiz",
       "6\n1\n3\n\n0\n0\n"},
      {req(ManageKind::RenewPasswords, none), "Şifreleri yenile", "6\n3\n\n0\n0\n"},
      {req(ManageKind::WhitelistAdd, [](auto& r) { r.ips = {"1.2.3.4", " 5.6.7.8"}; }), "Beyaz listeye IP ekle",
       "7\n1\n1.2.3.4, 5.6.7.8\n\n0\n0\n"},
      {req(ManageKind::WhitelistAdd, [](auto& r) { r.ips = {""}; }), "Beyaz listeye IP ekle", "7\n1\n\n\n0\n0\n"},
      {req(ManageKind::WhitelistClear, none), "Beyaz listeyi temizle", "7\n3\ne\n\n0\n0\n"},
      {req(ManageKind::AddProxies, [](auto& r) { r.count = 50; }), "50 proxy ekle", "4\n3\n50\n\n0\n0\n"},
      {req(ManageKind::AddIp, [](auto& r) { r.address = "5.6.7.8"; }), "IP ekle: 5.6.7.8", "4\n3\n5.6.7.8\n\n0\n0\n"},
      {req(ManageKind::DeleteLast, [](auto& r) { r.count = 7; }), "Son 7 proxy sil", "4\n4\n7\n\n0\n0\n"},
      {req(ManageKind::SetLog, [](auto& r) { r.log_on = true; }), "Log kaydı aç", "5\n1\n\n0\n0\n"},
      {req(ManageKind::SetLog, [](auto& r) { r.log_on = false; }), "Log kaydı kapat", "5\n1\n\n0\n0\n"},
      {req(ManageKind::SetRotation, [](auto& r) { r.minutes = 15; }), "Rotasyon: 15 dakikada bir",
       "8\n1\n15\n\n0\n0\n"},
      {req(ManageKind::RotationOff, none), "Rotasyonu kapat", "8\n2\n\n0\n0\n"},
      {req(ManageKind::RotateNow, none), "Şimdi rotasyon yap", "8\n3\n\n0\n0\n"},
      {req(ManageKind::SetPort, [](auto& r) { r.port = 30000; }), "Başlangıç portu: 30000", "4\n1\n30000\n\n0\n0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manage_request_label(c.r), c.label);
    EXPECT_EQ(manage_answers(c.r), c.answers) << c.label;
  }
}

TEST(DeployAnswerSafety, ControlCharacters) {
  struct Case {
    std::string text;
    bool control;
  };
  // LF, CR, tab, NUL and DEL count as control characters, and so do the two-byte sequences marked
  // true. Non-ASCII letters, the no-break space and the last three-byte sequence do not. An empty
  // string has none.
  const Case cases[] = {
      {"", false},          {"plain 1.2.3.4", false}, {"Şifre_ğüİı", false}, {"a\nb", true},
      {"a\rb", true},       {"\t", true},             {std::string("a\0b", 3), true}, {"a\x7f", true},
      {"a\xC2\x85", true},  {"a\xC2\x9F", true},      {"a\xC2\xA0", false}, {"\xE2\x80\xA8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_char(c.text), c.control) << c.text;
}

TEST(DeployAnswerSafety, ManageRequests) {
  struct Case {
    ManageRequest r;
    std::string msg;  // empty: accepted
  };
  auto none = [](auto&) {};
  // Spaces, ':' and '@' in a Manual password pass here, although check_credentials refuses spaces.
  // Random ignores the user and password, so their line breaks are allowed. Empty and blank
  // whitelist entries pass. Each refused field gets its own message naming it.
  const Case cases[] = {
      {req(ManageKind::SetAuth, [](auto& r) { r.auth = AuthPlan{ProxyAuth::Manual, "u", "p:w @", {}}; }), ""},
      {req(ManageKind::SetAuth, [](auto& r) { r.auth = AuthPlan{ProxyAuth::Manual, "u\n5", "p", {}}; }),
       "Kullanıcı adı satır sonu ya da kontrol karakteri içeremez"},
      {req(ManageKind::SetAuth, [](auto& r) { r.auth = AuthPlan{ProxyAuth::Manual, "u", "p\r\n0", {}}; }),
       "Şifre satır sonu ya da kontrol karakteri içeremez"},
      {req(ManageKind::SetAuth, [](auto& r) { r.auth = AuthPlan{ProxyAuth::Random, "u\n", "p\n", {}}; }), ""},
      {req(ManageKind::WhitelistAdd, [](auto& r) { r.ips = {"1.2.3.4", " 5.6.7.8", ""}; }), ""},
      {req(ManageKind::WhitelistAdd, [](auto& r) { r.ips = {"1.2.3.4", "5.6.7.8\n3\ne"}; }),
       "Beyaz liste IP'si satır sonu ya da kontrol karakteri içeremez"},
      {req(ManageKind::AddIp, [](auto& r) { r.address = "5.6.7.8"; }), ""},
      {req(ManageKind::AddIp, [](auto& r) { r.address = "5.6.7.8\t"; }),
       "IP adresi satır sonu ya da kontrol karakteri içeremez"},
      {req(ManageKind::RotateNow, none), ""},
  };
  for (const auto& c : cases) {
    const auto r = check_manage_request(c.r);
    // An empty message means accepted. The label is printed on failure to tell which request went
    // wrong.
    EXPECT_EQ(r ? std::string() : r.error(), c.msg) << manage_request_label(c.r);
  }
}

}  // namespace
}  // namespace qj
