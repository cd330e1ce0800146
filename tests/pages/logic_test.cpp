// The pages' rules that draw nothing, one table per routine.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "checker/proxy_line.hpp"
#include "pages/lines.hpp"
#include "pages/pages.hpp"
#include "pages/tab_manage_model.hpp"
#include "pages/tab_proxies_model.hpp"
#include "pages/tabs.hpp"
#include "pages/unicode.hpp"
#include "pages/view.hpp"

namespace qj {
namespace {

Installation inst(bool ipv4, uint64_t count, bool running, std::vector<std::pair<std::string, std::string>> meta = {}) {
  Installation i;
  i.ipv4 = ipv4;
  i.count = count;
  i.running = running;
  i.meta = std::move(meta);
  return i;
}

ServerView view_with(std::vector<Installation> insts) {
  ServerView v;
  InstallStatus st;
  st.installations = std::move(insts);
  v.install_status = st;
  return v;
}

TEST(StatusWord, FromTheLastStatus) {
  ServerView never;
  ServerView none = view_with({});
  ServerView mixed = view_with({inst(false, 100, true), inst(true, 5, false)});
  ServerView stopped = view_with({inst(false, 7, false)});
  ServerView hidden = view_with({});
  hidden.install_status->hidden = true;
  struct Case {
    const ServerView* view;
    std::string text;
    Rgba colour;
  } cases[] = {
      {nullptr, "durum bilinmiyor", kHintColour},
      {&never, "durum bilinmiyor", kHintColour},
      {&none, "kurulum yok", kHintColour},
      {&hidden, "kurulumlar görülemiyor", kHintColour},
      {&mixed, "çalışıyor · 105 proxy", kSuccess},
      {&stopped, "durdurulmuş", kCancelledColour},
  };
  for (const auto& c : cases) {
    const StatusWord w = status_word(c.view);
    EXPECT_EQ(w.text, c.text);
    EXPECT_EQ(w.colour, c.colour) << c.text;
  }
}

TEST(ServerSearch, LabelLowerCasedHostAsStored) {
  Server almanya = new_server(1);
  almanya.name = "Almanya-1";
  almanya.host = "10.0.0.5";
  Server blank = new_server(2);
  blank.name = "   ";
  blank.host = "SRV-A";
  Server turkish = new_server(3);
  turkish.name = "İSTANBUL Ş";
  turkish.host = "h";
  struct Case {
    const Server* server;
    std::string typed;
    bool shown;
  } cases[] = {
      {&almanya, "almanya", true}, {&almanya, "ALMANYA", true}, {&almanya, "0.5", true}, {&almanya, "frankfurt", false},
      {&blank, "srv", true},       {&blank, "SRV", true},       {&blank, "x", false},      {&turkish, "ş", true},
      {&almanya, "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server_matches_search(*c.server, lower_unicode(c.typed)), c.shown) << c.typed;
  // The host is matched as stored: a lower-cased key cannot find an upper-case host part by itself, but
  // the label (which is the host here) can.
  EXPECT_EQ(lower_unicode("ABC Çİ"), "abc çi\xCC\x87");
}

TEST(PageTexts, UptimeChipsAndTitle) {
  struct Case {
    uint64_t seconds;
    std::string text;
  } cases[] = {{90061, "1 gün 1 sa"}, {3720, "1 sa 2 dk"}, {86399, "23 sa 59 dk"}, {86400, "1 gün 0 sa"}, {0, "0 sa 0 dk"}};
  for (const auto& c : cases) EXPECT_EQ(uptime_text(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(install_chip_text(inst(false, 100, true)), "IPv6: çalışıyor · 100 proxy");
  EXPECT_EQ(install_chip_text(inst(true, 3, false)), "IPv4: durdurulmuş · 3 proxy");
  Server s = new_server(1);
  s.host = "1.2.3.4";
  s.name = "  ";
  EXPECT_EQ(server_label(s), "1.2.3.4");
  s.name = " Ad ";
  EXPECT_EQ(server_label(s), " Ad ");
}

TEST(KindSelector, KindsPresentAndTheShownKind) {
  Server s = new_server(1);
  set_saved_list(s, AddressKind::Ipv4, "a", 1);
  Server empty = new_server(2);
  struct Case {
    ServerView view;
    const Server* server;
    AddressKind before;
    std::vector<AddressKind> kinds;
    bool row;
    AddressKind after;
  } cases[] = {
      {ServerView{}, &empty, AddressKind::Ipv4, {}, false, AddressKind::Ipv4},
      {view_with({}), &s, AddressKind::Ipv6, {AddressKind::Ipv4}, false, AddressKind::Ipv4},
      {view_with({inst(true, 1, true), inst(false, 1, true)}), &empty, AddressKind::Ipv6,
       {AddressKind::Ipv4, AddressKind::Ipv6}, true, AddressKind::Ipv6},
      {view_with({inst(false, 1, true)}), &s, AddressKind::Ipv6, {AddressKind::Ipv6, AddressKind::Ipv4}, true,
       AddressKind::Ipv6},
  };
  for (auto& c : cases) {
    const auto kinds = kinds_present(c.view, *c.server);
    EXPECT_EQ(kinds, c.kinds);
    AddressKind shown = c.before;
    EXPECT_EQ(settle_shown_kind(kinds, shown), c.row);
    EXPECT_EQ(shown, c.after);
  }
}

TEST(ManageError, FailureWinsPendingClearsOtherwiseKept) {
  struct Case {
    std::string before, failure;
    bool pending;
    std::string after;
  } cases[] = {
      {"eski", "yeni", true, "yeni"}, {"eski", "yeni", false, "yeni"}, {"eski", "", true, ""}, {"eski", "", false, "eski"},
  };
  for (const auto& c : cases) {
    std::string error = c.before;
    apply_manage_error(error, c.failure, c.pending);
    EXPECT_EQ(error, c.after);
  }
}

TEST(ShownProtocol, InstallationThenLastFormThenHttp) {
  Server socks_form = new_server(1);
  DeployForm f;
  f.kind = AddressKind::Ipv6;
  f.protocol = ProxyProtocol::Socks5;
  socks_form.last_form = f;
  Server plain = new_server(2);
  struct Case {
    ServerView view;
    const Server* server;
    AddressKind kind;
    ProxyProtocol protocol;
  } cases[] = {
      {view_with({inst(false, 1, true, {{"PTYPE", "socks"}})}), &plain, AddressKind::Ipv6, ProxyProtocol::Socks5},
      {view_with({inst(false, 1, true, {{"PTYPE", "http"}, {"PTYPE", "socks"}})}), &plain, AddressKind::Ipv6,
       ProxyProtocol::Http},
      // An installation without PTYPE is HTTP even when the last form says SOCKS5.
      {view_with({inst(false, 1, true)}), &socks_form, AddressKind::Ipv6, ProxyProtocol::Http},
      {ServerView{}, &socks_form, AddressKind::Ipv6, ProxyProtocol::Socks5},
      {ServerView{}, &socks_form, AddressKind::Ipv4, ProxyProtocol::Http},
      {ServerView{}, &plain, AddressKind::Ipv6, ProxyProtocol::Http},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_protocol(c.view, *c.server, c.kind), c.protocol);
}

TEST(FormatExportLine, FourShapes) {
  struct Case {
    std::string line;
    ExportFormat format;
    std::string word;
    std::optional<std::string> out;
  } cases[] = {
      {"[2001:db8::1]:80:u:p", ExportFormat::IpPortUserPass, "http", "2001:db8::1:80:u:p"},
      {"[2001:db8::1]:80:u:p", ExportFormat::UserPassAtIpPort, "http", "u:p@[2001:db8::1]:80"},
      {"[2001:db8::1]:80:u:p", ExportFormat::IpPortOnly, "http", "[2001:db8::1]:80"},
      {"h:8080:u:p", ExportFormat::ProtocolUrl, "socks5", "socks5://u:p@h:8080"},
      {"h:8080", ExportFormat::ProtocolUrl, "socks5", "socks5://h:8080"},
      {"h:8080:u:p", ExportFormat::ProtocolUrl, "http", "http://u:p@h:8080"},
      {"h:8080", ExportFormat::ProtocolUrl, "http", "http://h:8080"},
      {"h:8080", ExportFormat::UserPassAtIpPort, "http", "h:8080"},
      {"http://u:p@h:80", ExportFormat::IpPortUserPass, "http", "h:80:u:p"},
      {"foo", ExportFormat::IpPortUserPass, "http", std::nullopt},
      {"", ExportFormat::IpPortOnly, "http", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_export_line(c.line, c.format, c.word), c.out) << c.line;
}

TEST(FormatProxyList, JoinsAcceptedLinesWithCrLf) {
  struct Case {
    std::string text;
    ExportFormat format;
    ProxyProtocol protocol;
    std::string out;
  } cases[] = {
      {"1.2.3.4:8080:u:p\n[2001:db8::1]:80\nfoo\n", ExportFormat::IpPortUserPass, ProxyProtocol::Http,
       "1.2.3.4:8080:u:p\r\n[2001:db8::1]:80"},
      {"a:1:u:p\r\nb:2\r\n", ExportFormat::ProtocolUrl, ProxyProtocol::Socks5, "socks5://u:p@a:1\r\nsocks5://b:2"},
      {"foo\n\n", ExportFormat::IpPortOnly, ProxyProtocol::Http, ""},
      {"", ExportFormat::IpPortOnly, ProxyProtocol::Http, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_proxy_list(c.text, c.format, c.protocol), c.out) << c.text;
}

TEST(FileNameHost, DotsAndColonsBecomeDashes) {
  struct Case {
    std::string host, out;
  } cases[] = {{"192.168.1.10", "192-168-1-10"}, {"2001:db8::1", "2001-db8--1"}, {" a.b ", " a-b "}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(file_name_host(c.host), c.out);
  EXPECT_EQ(log_file_name("2001:db8::1", AddressKind::Ipv6), "2001-db8--1-ipv6-log.txt");
  EXPECT_EQ(log_file_name("1.2.3.4", AddressKind::Ipv4), "1-2-3-4-ipv4-log.txt");
}

TEST(NonBlankLines, FirstNAndAll) {
  const std::string text = "a\r\n \n\tb\n\nc\nd";
  struct Case {
    uint64_t n;
    std::vector<std::string> out;
  } cases[] = {{0, {}}, {1, {"a"}}, {2, {"a", "\tb"}}, {10, {"a", "\tb", "c", "d"}}};
  for (const auto& c : cases) EXPECT_EQ(first_non_blank_lines(text, c.n), c.out) << c.n;
  EXPECT_EQ(non_blank_lines(text), (std::vector<std::string>{"a", "\tb", "c", "d"}));
  EXPECT_EQ(non_blank_lines("x\n"), std::vector<std::string>{"x"});
}

TEST(TestCount, TrimmedNumberElseHundredZeroIsOne) {
  struct Case {
    std::string text;
    uint64_t n;
  } cases[] = {{" 25 ", 25}, {"abc", 100}, {"", 100}, {"0", 1}, {"+7", 7}, {"-3", 100}, {"99999999999999999999", 100}};
  for (const auto& c : cases) EXPECT_EQ(test_count_value(c.text), c.n) << c.text;
}

CheckRow row(std::string label, bool done, bool ok, std::optional<LatencyMs> ms = std::nullopt) {
  CheckRow r;
  r.label = std::move(label);
  r.done = done;
  r.ok = ok;
  r.ms = ms;
  return r;
}

TEST(FilteredResults, ByFilter) {
  const std::vector<CheckRow> rows = {row("a", false, false), row("b", true, true, 10), row("c", true, false)};
  struct Case {
    TestFilter filter;
    std::vector<std::size_t> shown;
  } cases[] = {{TestFilter::All, {0, 1, 2}}, {TestFilter::Working, {1}}, {TestFilter::Failed, {2}}};
  for (const auto& c : cases) EXPECT_EQ(filtered_results(rows, c.filter), c.shown);
  EXPECT_TRUE(filtered_results({row("a", false, false)}, TestFilter::Working).empty());
}

TEST(WorkingLines, CurrentLineOfEachWorkingKey) {
  // After the list was re-read: the key of b now stands on a changed line, c is gone, a repeats.
  const auto index = index_lines_by_key("a.x:1:u:p\nb.x:2:u2:p2\na.x:1:u3:p3\n");
  const std::vector<CheckRow> rows = {row("a.x:1", true, true), row("b.x:2", true, false), row("c.x:3", true, true),
                                      row("b.x:2", true, true)};
  EXPECT_EQ(working_lines(rows, index), (std::vector<std::string>{"a.x:1:u3:p3", "b.x:2:u2:p2"}));
  EXPECT_TRUE(any_working_line(rows, index));
  EXPECT_FALSE(any_working_line({row("c.x:3", true, true), row("a.x:1", true, false)}, index));
  EXPECT_TRUE(working_lines({row("c.x:3", true, true)}, index).empty());
  EXPECT_EQ(average_latency_text({row("a", true, true, 10), row("b", true, true, 15), row("c", true, false)}),
            "ort. 12 ms");
  EXPECT_EQ(average_latency_text({row("a", true, false)}), std::nullopt);
}

TEST(WorkingListed, AnswersAsTheKeyMapDoes) {
  // Plain lines are keyed as written; anything the full parser has to normalise must come out the same.
  const std::string long_plain = [] {
    std::string t;
    for (int i = 0; i < 3000; ++i) t += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":" +
                                        std::to_string(20000 + i % 7) + ":u" + std::to_string(i) + ":p\n";
    return t;
  }();
  const std::string texts[] = {
      "a.x:1:u:p\nb.x:2:u2:p2\na.x:1:u3:p3\n",
      "1.2.3.4:8080:u:p\r\n[2001:db8::1]:80\nfoo\n",
      "h:+80:u:p\nh:080:v:q\nh:80:x:y\nh:0\nh:00:a:b\nh:65535\nh:65536\nh:123456\n",
      " c:3 \r\n[::1]:4:u:p\r\n\tc:3:tab\n",
      "http://u:p@h:80\nsocks5://h:81\nu:p@[::1]:82\nh:83/\nu@h:84\nhttps://h:85:u:p\n",
      "#c:1\n\n\n h:1 \nh:1\r",
      "h:1:u:p\r",
      "h: 8080:u:p\nh:8080 :v:q\n:80\nh:\n:\nh\n",
      "\xc3\x9cn\xc3\xaf:1:u:p\n\xc3\x9cn\xc3\xaf:1:u:\xe2\x80\x8bp\nh:1:\xc3\xa7:p\n",
      "",
      "\n\n",
      long_plain,
      long_plain + "10.0.1.5:20003:again:p\n",
  };
  for (const std::string& text : texts) {
    const auto map = index_lines_by_key(text);
    std::vector<CheckRow> rows;
    for (const auto& [key, line] : map) rows.push_back(row(key, true, rows.size() % 2 == 0));
    rows.push_back(row("gone.x:9", true, true));
    // Without an index, over the rows a tally has taken in: with the first, a middle or the last row
    // working alone, with all of them working and with none.
    const std::size_t n = rows.size();
    for (const std::size_t only : {std::size_t{0}, n / 2, n - 1, n, n + 1}) {
      CheckState state;
      state.rows = rows;
      for (std::size_t i = 0; i < state.rows.size(); ++i) state.rows[i].ok = only == rows.size() || i == only;
      ResultTally tally;
      follow_results(tally, state, TestFilter::All);
      const bool expected = any_working_line(state.rows, map);
      EXPECT_EQ(any_working_listed(tally, state.rows, text), expected) << text << only;
      // A line or two at a time, as the tab asks over several frames.
      for (const std::size_t per_step : {std::size_t{1}, std::size_t{2}}) {
        std::size_t from = 0;
        std::optional<bool> answer;
        for (std::size_t steps = 0; !answer && steps <= text.size(); ++steps)
          answer = any_working_listed_step(tally, state.rows, text, from, per_step);
        EXPECT_EQ(answer, std::optional<bool>(expected)) << text << only << " " << per_step;
      }
    }
  }
}

TEST(ListCache, RebuiltOnlyForAnotherList) {
  std::string long_text;
  for (int i = 0; i < 4000; ++i)
    long_text += "192.0.2." + std::to_string(i % 250) + ":" + std::to_string(1000 + i) + ":u:p\n";
  std::string long_other = long_text;
  long_other.replace(long_other.size() - 6, 3, "x:q");  // the same length, another last password
  Server s;
  ListCache cache;
  // The server's record copied over itself, as saving the server dialog does: every text now lies
  // elsewhere (a short one too, which is kept inside its string).
  auto copy_record = [&] {
    const Server copy = s;
    s = Server();
    s = copy;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool rebuilt;
  } steps[] = {
      {"first list", [&] { set_saved_list(s, AddressKind::Ipv4, "a:1:u:p\nb:2\n", 2); }, true},
      {"nothing changed", [] {}, false},
      {"same length, other text", [&] { set_saved_list(s, AddressKind::Ipv4, "a:1:u:q\nb:3\n", 2); }, true},
      // A list read again is another list, even when its lines are the same.
      {"same text again", [&] { set_saved_list(s, AddressKind::Ipv4, "a:1:u:q\nb:3\n", 2); }, true},
      {"short list, record copied", copy_record, false},
      {"a list of the other kind added", [&] { set_saved_list(s, AddressKind::Ipv6, "c:4\n", 1); }, false},
      {"other count", [&] { set_saved_list(s, AddressKind::Ipv4, "a:1:u:q\nb:3\n", 3); }, true},
      {"long list", [&] { set_saved_list(s, AddressKind::Ipv4, long_text, 4000); }, true},
      {"long, same length, other text", [&] { set_saved_list(s, AddressKind::Ipv4, long_other, 4000); }, true},
      {"long, nothing changed", [] {}, false},
      {"long list, record copied", copy_record, false},
      {"the other kind's list removed", [&] { remove_saved_list(s, AddressKind::Ipv6); }, false},
      {"list removed", [&] { remove_saved_list(s, AddressKind::Ipv4); }, true},
      {"still none", [] {}, false},
      {"empty text", [&] { set_saved_list(s, AddressKind::Ipv4, "", 0); }, true},
      {"lines ending in CR LF", [&] { set_saved_list(s, AddressKind::Ipv4, "a:1\r\n\r\nb:2\r\nc:3", 3); }, true},
  };
  uint64_t serial = cache.serial;
  for (const Step& step : steps) {
    step.change();
    const SavedList* list = find_saved_list(s, AddressKind::Ipv4);
    EXPECT_EQ(refresh_list_cache(cache, list), step.rebuilt) << step.what;
    EXPECT_EQ(cache.serial != serial, step.rebuilt) << step.what;
    serial = cache.serial;
    const std::string_view text = list ? std::string_view(list->text) : std::string_view();
    std::vector<std::string_view> lines;
    for (std::size_t i = 0; i < cache.lines.size(); ++i) lines.push_back(cached_line(cache, text, i));
    EXPECT_EQ(lines, split_lines(text)) << step.what;
  }
}

TEST(ResultTally, FollowsARunAsFullPassesSeeIt) {
  CheckState state;
  ResultTally tally;
  TestFilter filter = TestFilter::All;
  auto fresh_run = [&](std::vector<CheckRow> rows) {
    state.rows = std::move(rows);
    state.settled.clear();
    ++state.generation;
  };
  auto settle = [&](std::size_t i, bool ok, std::optional<LatencyMs> ms = std::nullopt) {
    state.rows[i].done = true;
    state.rows[i].ok = ok;
    state.rows[i].ms = ms;
    if (!ok) state.rows[i].error = "Bağlantı reddedildi";
    state.settled.push_back(i);
  };
  auto waiting = [](int n) {
    std::vector<CheckRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back(row("h:" + std::to_string(i + 1), false, false));
    return rows;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool changes;  // the tally's version moves
  } steps[] = {
      {"no rows yet", [] {}, true},
      {"nothing happened", [] {}, false},
      {"a run starts, one line unreadable",
       [&] {
         auto rows = waiting(6);
         rows[4].done = true;
         rows[4].error = "Geçersiz satır (atlandı)";
         fresh_run(std::move(rows));
       },
       true},
      {"rows settle out of order", [&] { settle(3, true, 40), settle(0, false), settle(5, true, 11); }, true},
      {"filter changed to working", [&] { filter = TestFilter::Working; }, true},
      {"a row between two shown ones settles", [&] { settle(1, true, 7); }, true},
      {"filter changed to failed", [&] { filter = TestFilter::Failed; }, true},
      {"a row settles as failed", [&] { settle(2, false); }, true},
      {"nothing happened again", [] {}, false},
      {"rows appended in place",
       [&] {
         state.rows.reserve(20);
         // The array may move here: rows are known by their place, so only the new ones are taken in.
         for (CheckRow r : waiting(2)) state.rows.push_back(r);
       },
       true},
      {"rows appended, one already done",
       [&] {
         state.rows.push_back(row("h:9", true, true, 5));
         state.rows.push_back(row("h:10", false, false));
       },
       true},
      {"appended rows settle", [&] { settle(9, false), settle(6, true, 1); }, true},
      {"filter back to all", [&] { filter = TestFilter::All; }, true},
      {"the run is cancelled: the rest settle", [&] { settle(7, false), settle(4, false); }, true},
      {"a new run of the same size", [&] { fresh_run(waiting(10)); }, true},
      {"its rows settle", [&] { settle(9, true, 3), settle(8, true, 3); }, true},
      {"a working row settles again as failed", [&] { settle(9, false); }, true},
      {"rows replaced without a new generation",
       [&] {
         std::vector<CheckRow> rows = waiting(3);
         rows[1] = row("h:2", true, true, 9);
         state.rows = std::move(rows);
         state.settled.clear();
       },
       true},
      {"results cleared", [&] { fresh_run({}); }, true},
      {"still cleared", [] {}, false},
  };
  for (const Step& step : steps) {
    const uint64_t version = tally.version;
    step.change();
    follow_results(tally, state, filter);
    EXPECT_EQ(tally.version != version, step.changes) << step.what;
    EXPECT_EQ(tally.counts, summarize_results(state.rows)) << step.what;
    EXPECT_EQ(tally.shown, filtered_results(state.rows, filter)) << step.what;
    EXPECT_EQ(average_latency_text(tally), average_latency_text(state.rows)) << step.what;
    for (const char* key : {"h:1", "h:2", "h:4", "h:6", "h:9", "h:10", "h:11"}) {
      const bool working = std::ranges::any_of(state.rows, [&](const CheckRow& r) { return r.ok && r.label == key; });
      EXPECT_EQ(working_label(tally, state.rows, key), working) << step.what << " " << key;
    }
  }
}

TEST(ManageChecks, NumbersAndAddresses) {
  struct Case {
    std::string text;
    std::expected<uint32_t, std::string> add, rot, port;
  };
  const std::string add_msg = "Eklenecek proxy sayısı 1-10000 olmalı";
  const std::string rot_msg = "Rotasyon aralığı 1-60 dakika olmalı";
  const std::string port_msg = "Port 1025-65000 arası olmalı";
  auto bad = [](const std::string& m) { return std::unexpected(m); };
  const Case cases[] = {
      {"+5", 5, 5, bad(port_msg)},
      {" 60 ", 60, 60, bad(port_msg)},
      {"0", bad(add_msg), bad(rot_msg), bad(port_msg)},
      {"10001", bad(add_msg), bad(rot_msg), 10001},
      {"-1", bad(add_msg), bad(rot_msg), bad(port_msg)},
      {"1,5", bad(add_msg), bad(rot_msg), bad(port_msg)},
      {"", bad(add_msg), bad(rot_msg), bad(port_msg)},
      {"+", bad(add_msg), bad(rot_msg), bad(port_msg)},
      {"1024", 1024, bad(rot_msg), bad(port_msg)},
      {"1025", 1025, bad(rot_msg), 1025},
      {"65000", bad(add_msg), bad(rot_msg), 65000},
      {"65001", bad(add_msg), bad(rot_msg), bad(port_msg)},
      {"4294967296", bad(add_msg), bad(rot_msg), bad(port_msg)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_add_count(c.text), c.add) << c.text;
    EXPECT_EQ(check_rotation(c.text), c.rot) << c.text;
    EXPECT_EQ(check_port(c.text), c.port) << c.text;
  }
}

TEST(ManageChecks, DeleteBound) {
  struct Case {
    uint64_t count;
    std::string text;
    std::expected<uint32_t, std::string> out;
  } cases[] = {
      {0, "1", 1u},   {0, "2", std::unexpected(std::string("Silinecek sayı 1 ile 1 arasında olmalı"))},
      {1, "1", 1u},   {2, "2", std::unexpected(std::string("Silinecek sayı 1 ile 1 arasında olmalı"))},
      {100, "99", 99u}, {100, "100", std::unexpected(std::string("Silinecek sayı 1 ile 99 arasında olmalı"))},
      {100, "0", std::unexpected(std::string("Silinecek sayı 1 ile 99 arasında olmalı"))},
  };
  for (const auto& c : cases) EXPECT_EQ(check_delete_count(c.text, c.count), c.out) << c.count << " " << c.text;
}

TEST(ManageChecks, Ipv4ToAdd) {
  const auto bad = std::unexpected(std::string("Geçerli bir IPv4 adresi girin"));
  struct Case {
    std::string text;
    std::expected<std::string, std::string> out;
  } cases[] = {
      {" 1.2.3.4 ", std::string("1.2.3.4")}, {"1.2.3", bad}, {"1.2.3.256", bad}, {"", bad}, {"::1", bad},
      {"1.2.3.4.5", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(check_add_ip(c.text), c.out) << c.text;
}

TEST(ManageChecks, AuthPlanAndRenewal) {
  auto random = check_manage_auth(ProxyAuth::Random, "", "");
  ASSERT_TRUE(random);
  EXPECT_EQ(random->kind, ProxyAuth::Random);
  EXPECT_EQ(check_manage_auth(ProxyAuth::None, "", "")->kind, ProxyAuth::None);
  EXPECT_EQ(check_manage_auth(ProxyAuth::Whitelist, "", "")->kind, ProxyAuth::Random);
  EXPECT_FALSE(check_manage_auth(ProxyAuth::Manual, "a", "secret12"));
  auto manual = check_manage_auth(ProxyAuth::Manual, "  kullanici ", " sifre123 ");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->user, "kullanici");
  EXPECT_EQ(manual->pass, "sifre123");
  struct Case {
    std::vector<std::pair<std::string, std::string>> meta;
    bool renew;
  } cases[] = {{{{"AUTH", "proxy1"}}, true}, {{{"AUTH", "proxy2"}}, true}, {{{"AUTH", "proxy3"}}, false},
               {{{"AUTH", "proxy4"}}, false}, {{}, false}};
  for (const auto& c : cases) EXPECT_EQ(can_renew_passwords(inst(false, 1, true, c.meta)), c.renew);
}

TEST(LogFilter, TrimmedCaseBlind) {
  struct Case {
    std::string filter, line;
    bool shown;
  } cases[] = {
      {"", "anything", true},         {"  1.2.3.4 ", "x 1.2.3.4:80", true}, {"EXAMPLE", "Example.com", true},
      {"example", "EXAMPLE.COM", true}, {"foo", "bar", false},              {"İ", "i\xCC\x87", true},
  };
  for (const auto& c : cases) EXPECT_EQ(line_matches_filter(prepare_log_filter(c.filter), c.line), c.shown) << c.filter;
  EXPECT_EQ(log_size_text(1572864), "dosya: 1.5 MB");
  EXPECT_EQ(log_size_text(0), "dosya: 0.0 MB");
}

TEST(PortField, ReadsOnlyWholePorts) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {{"70000", std::nullopt}, {"+2222", 2222}, {"", std::nullopt}, {" 22 ", 22}, {"0", 0}, {"0022", 22},
               {"-1", std::nullopt},    {"+", std::nullopt}, {"2a", std::nullopt}, {"65535", 65535}};
  for (const auto& c : cases) EXPECT_EQ(parse_port_field(c.text), c.port) << c.text;
}

TEST(KeyFile, ReadsUtf8OrSaysWhy) {
  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "/anahtar-iyi";
  const std::string bad = dir + "/anahtar-kotu";
  std::ofstream(good) << "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n";
  std::ofstream(bad) << "\xff\xfe";
  EXPECT_EQ(read_key_file(good), "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
  const std::string bom = dir + "/anahtar-bom";
  std::ofstream(bom) << "\xEF\xBB\xBF-----BEGIN OPENSSH PRIVATE KEY-----\r\nabc\r\n";
  EXPECT_EQ(read_key_file(bom), "-----BEGIN OPENSSH PRIVATE KEY-----\r\nabc\r\n");
  auto r = read_key_file(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Anahtar dosyası okunamadı: ")) << r.error();
  auto missing = read_key_file(dir + "/yok-boyle-dosya");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(Terminal, CommandToRun) {
  struct Case {
    std::string command;
    bool busy;
    std::optional<std::string> out;
  } cases[] = {{"   ", false, std::nullopt}, {"  df -h ", false, "df -h"}, {"df -h", true, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(command_to_run(c.command, c.busy), c.out);
}

TEST(ParsesAsIp, WholeAddressesOnly) {
  struct Case {
    std::string text;
    bool ip;
  } cases[] = {{"1.2.3.4", true}, {"2001:db8::1", true}, {"1.2.3", false}, {" 1.2.3.4", false}, {"[::1]", false}};
  for (const auto& c : cases) EXPECT_EQ(parses_as_ip(c.text), c.ip) << c.text;
}

}  // namespace
}  // namespace qj
