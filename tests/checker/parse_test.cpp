// Proxy lines as users paste them, one table; then the rows of a run and the index of a stored list.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "checker/proxy_line.hpp"

namespace qj {
namespace {

// One table row: a raw line, the entry parse_proxy_line must yield for it, and the proxy_key
// expected for that entry.
struct LineCase {
  std::string line;
  std::optional<ProxyEntry> want;  // no value: not readable
  std::string key;                 // proxy_key of the entry when readable
};

// Builds an expected entry; user and pass default to empty, as the table wants for lines without
// credentials.
ProxyEntry e(std::string host, uint16_t port, std::string user = {}, std::string pass = {}) {
  return ProxyEntry{std::move(host), port, std::move(user), std::move(pass)};
}

// Rows are checked in order by ParsesEveryForm; key stays empty where want is empty because it is
// never compared then.
const LineCase kLines[] = {
    // blank and comment lines
    {"", std::nullopt, ""},
    {"   \t ", std::nullopt, ""},
    {"  # not", std::nullopt, ""},
    {"h#1:80", e("h#1", 80), "h#1:80"},
    // Unicode white space around the line (no-break space, ideographic space, line separator)
    {"\xC2\xA0" "1.2.3.4:8080\xE3\x80\x80", e("1.2.3.4", 8080), "1.2.3.4:8080"},
    {"\xE2\x80\xA8" "h:1\n", e("h", 1), "h:1"},
    // schemes and trailing slashes
    {"http://1.2.3.4:8080/", e("1.2.3.4", 8080), "1.2.3.4:8080"},
    {"socks5h://u:p@h:1080", e("h", 1080, "u", "p"), "h:1080"},
    {"https://h:1", e("h", 1), "h:1"},
    {"socks://h:2", e("h", 2), "h:2"},
    {"http://socks5://h:1", e("h", 1), "h:1"},
    {"socks5://http://h:1", std::nullopt, ""},  // "http" then "//h" as the port: not a number
    {"HTTP://h:1", std::nullopt, ""},
    {"h:8080///", e("h", 8080), "h:8080"},
    {"socks://", std::nullopt, ""},  // nothing left after the scheme
    {"http:///", std::nullopt, ""},
    // plain form
    {"1.2.3.4:8080:user", e("1.2.3.4", 8080, "user", ""), "1.2.3.4:8080"},
    {"1.2.3.4:8080:user:pa:ss", e("1.2.3.4", 8080, "user", "pa:ss"), "1.2.3.4:8080"},
    {"1.2.3.4: 8080", e("1.2.3.4", 8080), "1.2.3.4:8080"},
    {"1.2.3.4:8080 :u:p", e("1.2.3.4", 8080, "u", "p"), "1.2.3.4:8080"},
    {"2001:db8::1:8080", std::nullopt, ""},
    {":8080", e("", 8080), ":8080"},
    {"justahost", std::nullopt, ""},
    // bracketed IPv6
    {"[2001:db8::1]:8080:u:p", e("2001:db8::1", 8080, "u", "p"), "[2001:db8::1]:8080"},
    {"[2001:db8::1]:8080:u:p:q", e("2001:db8::1", 8080, "u", "p:q"), "[2001:db8::1]:8080"},
    {"[::1]:80", e("::1", 80), "[::1]:80"},
    {"[::1]: 8080", std::nullopt, ""},
    {"[::1]8080", std::nullopt, ""},
    {"[::1", std::nullopt, ""},
    {"[::1]", std::nullopt, ""},
    // credentials before '@'
    {"u:p@h: 8080", std::nullopt, ""},
    {"u:p@[::1]:80", e("::1", 80, "u", "p"), "[::1]:80"},
    {"u:p@[::1]80", std::nullopt, ""},
    {"u:p@2001:db8::1:8080", e("2001:db8::1", 8080, "u", "p"), "[2001:db8::1]:8080"},
    {"us:p@ss@h:80", e("h", 80, "us", "p@ss"), "h:80"},
    {"u:p:q@h:80", e("h", 80, "u", "p:q"), "h:80"},
    {"user@h:80", e("h", 80, "user", ""), "h:80"},
    {"@h:80", e("h", 80), "h:80"},
    {"u:p@h", std::nullopt, ""},
    {"u:p@", std::nullopt, ""},
    // the port rule
    {"h:0", e("h", 0), "h:0"},
    {"h:65535", e("h", 65535), "h:65535"},
    {"h:65536", std::nullopt, ""},
    {"h:99999999999999999999", std::nullopt, ""},
    {"h:-1", std::nullopt, ""},
    {"h:+", std::nullopt, ""},
    {"h:-", std::nullopt, ""},
    {"h:", std::nullopt, ""},
    {"h:+80", e("h", 80), "h:80"},
    {"h:+080", e("h", 80), "h:80"},
    {"h:++80", std::nullopt, ""},
    {"h:8o", std::nullopt, ""},
};

TEST(CheckerLine, ParsesEveryForm) {
  for (const auto& c : kLines) {
    SCOPED_TRACE("line: '" + c.line + "'");
    const auto got = parse_proxy_line(c.line);
    // ASSERT stops at the first row whose readability differs, since the field checks below would
    // dereference an empty want; the scoped trace names the failing line.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->user, c.want->user);
    EXPECT_EQ(got->pass, c.want->pass);
    // The key puts IPv6 hosts back in brackets, e.g. host 2001:db8::1 with port 8080 gives
    // [2001:db8::1]:8080.
    EXPECT_EQ(proxy_key(*got), c.key);
  }
}

TEST(CheckerLine, ParsesListsLineByLine) {
  const std::vector<std::string> lines = {"a:1", "bad", "[::1]:2", ""};
  // parse_proxy_lines keeps one result per input line, blank lines included, so indices line up
  // with the input; here "bad" and "" give no value.
  const auto parsed = parse_proxy_lines(lines);
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_TRUE(parsed[0] && parsed[2]);
  EXPECT_FALSE(parsed[1] || parsed[3]);
}

TEST(CheckerLine, RowsKeepInputOrderAndFinishUnreadableLines) {
  const std::vector<std::string> lines = {"a:1:u:p", "  nonsense  ", "[::1]:2", "\t", "socks5://b:3"};
  // Unreadable lines come back already done with an error and a trimmed label, e.g. "  nonsense  "
  // becomes "nonsense"; readable ones are not done yet and are labelled by their key without
  // credentials.
  const auto rows = build_check_rows(lines, parse_proxy_lines(lines));
  ASSERT_EQ(rows.size(), 5u);
  const std::string labels[] = {"a:1", "nonsense", "[::1]:2", "", "b:3"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const bool unreadable = i == 1 || i == 3;
    EXPECT_EQ(rows[i].label, labels[i]);
    EXPECT_EQ(rows[i].done, unreadable);
    EXPECT_EQ(rows[i].error, unreadable ? "Geçersiz satır (atlandı)" : "");
    EXPECT_FALSE(rows[i].ok);
    EXPECT_FALSE(rows[i].ms.has_value());
    EXPECT_TRUE(rows[i].ip.empty());
    EXPECT_TRUE(rows[i].warning.empty());
  }
  const auto s = summarize_results(rows);
  // Both unreadable rows count as done and failed and none as ok, matching the done, ok and failed
  // order seen in SummaryCountsDoneRowsOnly.
  EXPECT_EQ(s, (CheckSummary{2, 0, 2}));
}

TEST(CheckerLine, IndexesStoredListByKey) {
  // A later line with the same key replaces an earlier one, so "a:1" maps to the last line; the
  // comment line adds no entry.
  const auto index = index_lines_by_key("a:1:u:p\r\nb:2\n#x\na:1:v:q");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a:1"), "a:1:v:q");
  EXPECT_EQ(index.at("b:2"), "b:2");

  // Lines keep their own blanks; only "\r" right before "\n" goes; a final "\n" adds no line.
  const auto kept = index_lines_by_key(" c:3 \r\n[::1]:4:u:p\r\n");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at("c:3"), " c:3 ");
  EXPECT_EQ(kept.at("[::1]:4"), "[::1]:4:u:p");
  // Empty input and input of only newlines both give an empty index.
  EXPECT_TRUE(index_lines_by_key("").empty());
  EXPECT_TRUE(index_lines_by_key("\n\n").empty());
}

TEST(CheckerLine, SummaryCountsDoneRowsOnly) {
  // Row 3 stays default and not done, so it is left out of every count: 3 done, 2 ok, 1 failed.
  std::vector<CheckRow> rows(4);
  rows[0].done = rows[0].ok = true;
  rows[1].done = true;
  rows[1].error = "İptal edildi";
  rows[2].done = rows[2].ok = true;
  EXPECT_EQ(summarize_results(rows), (CheckSummary{3, 2, 1}));
  // An empty row list gives all-zero counts.
  EXPECT_EQ(summarize_results({}), (CheckSummary{0, 0, 0}));
}

// 10^30 exceeds the largest 64-bit value, so this checks that LatencyMs is wider and prints every
// digit.
TEST(CheckerText, Latency128BitPrintsInDecimal) {
  EXPECT_EQ(latency_text(0), "0");
  EXPECT_EQ(latency_text(1234), "1234");
  LatencyMs big = 1;
  // Thirty multiplications by ten give 10^30, a 1 followed by 30 zeros.
  for (int i = 0; i < 30; ++i) big *= 10;
  EXPECT_EQ(latency_text(big), "1" + std::string(30, '0'));
}

}  // namespace
}  // namespace qj
