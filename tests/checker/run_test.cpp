// Whole test runs against local stand-in proxies: permits, the stop request, unreadable lines, the
// IPv6 warning, input order, and the command line's "check" action with its printed lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "checker/cli_check.hpp"
#include "checker/fake_servers.hpp"
#include "checker/run.hpp"

namespace qj {
namespace {

using namespace qj::testing;
using namespace std::chrono_literals;

// A minimal 200 answer with the address as its body.
std::string answer(const std::string& ip) { return "HTTP/1.1 200 OK\r\n\r\n" + ip + "\n"; }
// A list line for the proxy. `creds` is appended as it stands, e.g. ":u:p".
std::string line_for(const FakeServer& proxy, const std::string& creds = {}) {
  return "127.0.0.1:" + std::to_string(proxy.port()) + creds;
}

class CheckerRun : public ::testing::Test {
 protected:
  // Declared before `echo`, which is created through it.
  Loop loop{4};
  // Passed to every `check_all` of a test, so successive runs in one test share it.
  ProbeThreads probes;
  FakeServer& echo = loop.serve({read_head(), echo_answer()});
  // `check_all` writes this state while it runs. The tests read it only under `state->mutex`.
  std::shared_ptr<CheckState> state = std::make_shared<CheckState>();
  // Atomic because the repaint callback is called from the run, not from the test's thread.
  std::atomic<int> repaints{0};

  // Blocks until the run ends. The defaults are a 10-second probe limit, an IPv4 run and HTTP
  // proxies.
  void run(std::vector<std::string> lines, uint64_t concurrency, uint64_t seconds = 10, bool ipv4 = true,
           bool socks5 = false) {
    loop.run(check_all(probes, std::move(lines), state, concurrency, seconds, ipv4, socks5, [this] { ++repaints; },
                       echo.as_echo()));
  }
  std::vector<CheckRow> rows() {
    std::lock_guard lock(state->mutex);
    // Copies the rows under the lock, so the test can inspect them after releasing it.
    return state->rows;
  }
  // The positions the run logged as settled, in order of position.
  std::vector<size_t> settled() {
    std::lock_guard lock(state->mutex);
    std::vector<size_t> s = state->settled;
    // Sorted because positions are logged as probes finish, not in input order.
    std::sort(s.begin(), s.end());
    return s;
  }
};

TEST_F(CheckerRun, EmptyListEndsAtOnce) {
  run({}, 20);
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->rows.empty());
  EXPECT_FALSE(state->running);
  EXPECT_TRUE(state->started.has_value());
  EXPECT_TRUE(state->elapsed.has_value());
  // Even an empty run repaints once, at its end.
  EXPECT_EQ(repaints.load(), 1);
}

TEST_F(CheckerRun, UnreadableAndBlankLinesAreFailedRowsWithoutProbes) {
  auto& good = loop.serve({read_head(), write(answer("203.0.113.1"))});
  auto& bad = loop.serve({read_head(), write("HTTP/1.1 502 Bad Gateway\r\n\r\n")});
  // Blank lines, a comment line and "garbage" are mixed with two real proxies. Labels are trimmed,
  // so "  # yorum" becomes "# yorum" and blank lines get an empty label.
  run({"", line_for(good), "  # yorum", "garbage", line_for(bad), "   "}, 20);
  const auto r = rows();
  ASSERT_EQ(r.size(), 6u);
  const std::string labels[] = {"", line_for(good), "# yorum", "garbage", line_for(bad), ""};
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].label, labels[i]);
    EXPECT_TRUE(r[i].done);
  }
  EXPECT_TRUE(r[1].ok);
  EXPECT_EQ(r[1].ip, "203.0.113.1");
  EXPECT_TRUE(r[1].ms.has_value());
  EXPECT_EQ(r[4].error, "HTTP 502");
  for (const size_t i : {0u, 2u, 3u, 5u}) EXPECT_EQ(r[i].error, "Geçersiz satır (atlandı)");
  // 6 rows in all: 1 works and 5 fail (four unreadable lines and the 502).
  EXPECT_EQ(summarize_results(r), (CheckSummary{6, 1, 5}));
  EXPECT_EQ(good.accepted() + bad.accepted(), 2);
  // Only probed rows and the end repaint. Unreadable rows are filled in up front without a
  // repaint.
  EXPECT_EQ(repaints.load(), 3);  // two recorded rows and the end
  EXPECT_EQ(settled(), (std::vector<size_t>{1, 4}));  // unreadable rows start done and are never settled
}

TEST_F(CheckerRun, PermitsBoundTheProbesInFlight) {
  struct Case {
    uint64_t concurrency;
    int bound;
    int lines;
  };
  // Concurrency 0 still gets 1 permit, 3 gets 3, and 1000 is capped at 500, as `check_permits`
  // shows below. The number of lines is above each bound, so the cap has to hold.
  for (const Case c : {Case{0, 1, 4}, Case{3, 3, 12}, Case{1000, 500, 600}}) {
    SCOPED_TRACE(c.concurrency);
    // Each proxy holds its answer until as many probes as the bound are open at once, so reaching the
    // bound is certain and passing it would show.
    auto& proxy = loop.serve({read_head(), gate(), write(answer("203.0.113.2"))});
    // The proxy holds every answer until `bound` probes are open at once. A run whose permits were
    // below the bound would never finish.
    proxy.open_gate_at(c.bound);
    run(std::vector<std::string>(c.lines, line_for(proxy)), c.concurrency);
    // Exactly the bound: reaching it is forced by the gate, and going past it would show here.
    EXPECT_EQ(proxy.max_in_flight(), c.bound);
    EXPECT_EQ(proxy.accepted(), c.lines);
    EXPECT_EQ(summarize_results(rows()), (CheckSummary{uint64_t(c.lines), uint64_t(c.lines), 0}));
  }
}

TEST_F(CheckerRun, StopLetsProbesUnderWayFinishAndCancelsTheRest) {
  auto& proxy = loop.serve({read_head(), gate(), write(answer("203.0.113.3"))});
  // Runs in the background so the test can request a stop while 10 probes are held at the gate.
  auto done = asio::co_spawn(loop.executor(),
                             check_all(probes, std::vector<std::string>(100, line_for(proxy)), state, 10, 10, true,
                                       false, [this] { ++repaints; }, echo.as_echo()),
                             asio::use_future);
  // Polls for up to about 5 s until all 10 permits are in use.
  for (int i = 0; i < 500 && proxy.in_flight() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(proxy.in_flight(), 10);
  {
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->running);
    // Stop is requested while the ten probes are held. Only these have connected.
    state->stop_requested = true;
  }
  // Opening the gate after the stop lets the probes already under way finish normally.
  proxy.open_gate();
  done.get();

  const auto r = rows();
  ASSERT_EQ(r.size(), 100u);
  int ok = 0, cancelled = 0;
  for (const auto& row : r) {
    EXPECT_TRUE(row.done);
    if (row.ok) {
      ++ok;
      EXPECT_EQ(row.ip, "203.0.113.3");
    } else {
      EXPECT_EQ(row.error, "İptal edildi");
      ++cancelled;
    }
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(cancelled, 90);
  // The 90 lines waiting for a permit never connect: they are settled as "İptal edildi".
  EXPECT_EQ(proxy.accepted(), 10);
  EXPECT_EQ(summarize_results(r), (CheckSummary{100, 10, 90}));
  std::vector<size_t> every(100);
  std::iota(every.begin(), every.end(), size_t{0});
  // Each of the 100 positions settles exactly once, whether it was probed or cancelled.
  EXPECT_EQ(settled(), every);  // probed or cancelled, each row once
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->running);
  EXPECT_TRUE(state->elapsed.has_value());
}

TEST_F(CheckerRun, NewRunResetsTheState) {
  auto& proxy = loop.serve({read_head(), write(answer("203.0.113.4"))});
  {
    std::lock_guard lock(state->mutex);
    // Stale state from an earlier run, including a duplicate settled position and a pending stop.
    state->rows.resize(7);
    state->settled = {3, 3};
    state->generation = 4;
    state->stop_requested = true;
    state->elapsed = 5s;
  }
  run({line_for(proxy), line_for(proxy)}, 5);
  EXPECT_EQ(settled(), (std::vector<size_t>{0, 1}));
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].ok && r[1].ok);
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->stop_requested);
  // The run clears the old rows, settled positions and stop, and raises the generation by one,
  // from 4 to 5.
  EXPECT_EQ(state->generation, 5u);
}

TEST_F(CheckerRun, RowsKeepInputOrderWhateverFinishesFirst) {
  auto& slow = loop.serve({read_head(), delay(400ms), write(answer("10.0.0.1"))});
  auto& middle = loop.serve({read_head(), delay(200ms), write(answer("10.0.0.2"))});
  auto& fast = loop.serve({read_head(), write(answer("10.0.0.3"))});
  // The slowest proxy is listed first, so rows are filled by position, not by finish order.
  run({line_for(slow), line_for(middle), line_for(fast)}, 3);
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].ip, "10.0.0.1");
  EXPECT_EQ(r[1].ip, "10.0.0.2");
  EXPECT_EQ(r[2].ip, "10.0.0.3");
  EXPECT_EQ(r[0].label, line_for(slow));
}

TEST_F(CheckerRun, Ipv6RunWarnsWhenTheExitIsIpv4) {
  auto& v4 = loop.serve({read_head(), forward("GET / HTTP/1.1\r\nHost: e\r\n\r\n")}, echo.port());
  auto& v6 = loop.serve({read_head(), write(answer("2001:db8::5"))});
  for (const bool ipv4 : {false, true}) {
    SCOPED_TRACE(ipv4);
    run({line_for(v4), line_for(v6)}, 2, 10, ipv4);
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].ok && r[1].ok);
    EXPECT_EQ(r[0].ip, "127.0.0.1");
    // Only an IPv6 run warns about an IPv4 exit. The warning leaves the row working and its error
    // empty.
    EXPECT_EQ(r[0].warning, ipv4 ? "" : "Çıkış IPv6 değil");
    EXPECT_EQ(r[1].ip, "2001:db8::5");
    EXPECT_EQ(r[1].warning, "");
    EXPECT_TRUE(r[0].error.empty());
  }
}

TEST_F(CheckerRun, Socks5RunAndCredentialsFromTheLine) {
  auto& socks = loop.serve({read_greeting(), write(bytes({5, 2})), read_login(), write(bytes({1, 0})),
                            read_connect(), write(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})), forward()},
                           echo.port());
  // The user ends at the first ':' after the scheme, so the password "s3cr:et" keeps its own ':'.
  run({"socks5://alice:s3cr:et@127.0.0.1:" + std::to_string(socks.port())}, 1, 10, true, true);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].ok) << r[0].error;
  // The label drops the scheme and the credentials.
  EXPECT_EQ(r[0].label, "127.0.0.1:" + std::to_string(socks.port()));
  // Login as sent: sub-version 1, length 5, "alice", length 7, "s3cr:et".
  EXPECT_TRUE(socks.received().at(0).find(bytes({1, 5}) + "alice" + bytes({7}) + "s3cr:et") != std::string::npos);
}

TEST_F(CheckerRun, ProbeTimeLimitIsNeverBelowTwoSeconds) {
  auto& silent = loop.serve({read_head(), silence()});
  const auto start = std::chrono::steady_clock::now();
  // Asks for 1 second. `clamp_probe_seconds` raises it to 2, so the silent proxy times out after
  // about 2 s.
  run({line_for(silent)}, 1, 1);
  const auto taken = std::chrono::steady_clock::now() - start;
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "Zaman aşımı");
  EXPECT_GE(taken, 1900ms);
}

TEST(CheckerRunLimits, PermitsAndSeconds) {
  // Permits are at least 1 and at most 500. Probe seconds are clamped to 2 through 60.
  const std::pair<uint64_t, size_t> permits[] = {{0, 1}, {1, 1}, {20, 20}, {500, 500}, {501, 500}, {1000, 500}};
  for (const auto& [concurrency, want] : permits) EXPECT_EQ(check_permits(concurrency), want) << concurrency;
  const std::pair<uint64_t, uint64_t> seconds[] = {{0, 2}, {1, 2}, {2, 2}, {10, 10}, {60, 60}, {61, 60}, {300, 60}};
  for (const auto& [given, want] : seconds) EXPECT_EQ(clamp_probe_seconds(given), want) << given;
  EXPECT_EQ(echo_for_run(true).port, 80);
  // Each address family gets its own echo host. The IPv4 one is on port 80.
  EXPECT_NE(echo_for_run(true).host, echo_for_run(false).host);
}

// ---- the command line's "check" action ----

class CheckerCli : public CheckerRun {
 protected:
  std::string write_list(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::path(::testing::TempDir()) / name;
    // Binary mode keeps CRLF and non-UTF-8 bytes exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  int check(std::vector<std::string> args, std::string& out) {
    CheckOptions options = check_options_from_args(args);
    // Replaces the echo service with the local one. The parsed options never set it.
    options.echo = echo.as_echo();
    std::ostringstream o, e;
    const int code = run_check_action(loop.executor(), options, o, e);
    out = o.str();
    // Nothing may go to the error stream, even for a missing or unreadable list.
    EXPECT_EQ(e.str(), "");
    return code;
  }
};

// No list, an empty file, a missing file (".yok" appended to the name) and a list that is not
// UTF-8 all give zero totals and exit code 0.
TEST_F(CheckerCli, NoListOrAnEmptyOnePrintsZeroTotals) {
  std::string out;
  EXPECT_EQ(check({"check"}, out), 0);
  EXPECT_EQ(out, "toplam=0 çalışan=0 hatalı=0\n");
  EXPECT_EQ(check({"check", "--list", write_list("empty.txt", "")}, out), 0);
  EXPECT_EQ(out, "toplam=0 çalışan=0 hatalı=0\n");
  EXPECT_EQ(check({"check", "--list", write_list("nothing-here-missing.txt", "") + ".yok"}, out), 0);
  EXPECT_EQ(out, "toplam=0 çalışan=0 hatalı=0\n");
  // Not UTF-8: unreadable as text, so no lines.
  EXPECT_EQ(check({"check", "--list", write_list("latin1.txt", "127.0.0.1:1\n\xFE\xFF\n")}, out), 0);
  EXPECT_EQ(out, "toplam=0 çalışan=0 hatalı=0\n");
}

TEST_F(CheckerCli, BlankLineBetweenTwoProxiesFails) {
  auto& a = loop.serve({read_head(), forward("GET / HTTP/1.1\r\nHost: e\r\n\r\n")}, echo.port());
  // The CRLF lines are read without the '\r'. The third line adds ":u:p", yet its printed row
  // matches the first, so the credentials stay out of the label.
  const std::string list = write_list("three.txt", line_for(a) + "\r\n\r\n" + line_for(a) + ":u:p\n");
  std::string out;
  // Exit code 1 because one row, the blank line, failed.
  EXPECT_EQ(check({"check", "--list", list, "--kind", "ipv4"}, out), 1);
  // Dots are escaped so the label matches literally inside the regex. The latency is any number.
  const std::string row = std::regex_replace(line_for(a), std::regex("\\."), "\\.") +
                          " ok=true ms=Some\\(\\d+\\) ip=127\\.0\\.0\\.1  \n";
  const std::regex want(row + " ok=false ms=None ip=  Geçersiz satır \\(atlandı\\)\n" + row +
                        "toplam=3 çalışan=2 hatalı=1\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST_F(CheckerCli, AllWorkingEndsWithZeroAndIpv6KindWarns) {
  auto& a = loop.serve({read_head(), forward("GET / HTTP/1.1\r\nHost: e\r\n\r\n")}, echo.port());
  std::string out;
  // The IPv4 exit only warns in an IPv6 run, so every row works and the exit code is 0.
  EXPECT_EQ(check({"check", "--list", write_list("one.txt", line_for(a)), "--kind", "ipv6"}, out), 0);
  const std::regex want(std::regex_replace(line_for(a), std::regex("\\."), "\\.") +
                        " ok=true ms=Some\\(\\d+\\) ip=127\\.0\\.0\\.1 Çıkış IPv6 değil \n"
                        "toplam=1 çalışan=1 hatalı=0\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST_F(CheckerCli, ProtoSocks5SpeaksSocks5) {
  auto& socks = loop.serve({read_greeting(), write(bytes({5, 0})), read_connect(),
                            write(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))});
  std::string out;
  // `--proto socks5` makes the probe speak SOCKS5. REP 5 gives "Hedef bağlantıyı reddetti" and
  // exit code 1.
  EXPECT_EQ(check({"check", "--proto", "socks5", "--list", write_list("s.txt", line_for(socks) + "\n")}, out), 1);
  EXPECT_EQ(out, line_for(socks) + " ok=false ms=None ip=  Hedef bağlantıyı reddetti\ntoplam=1 çalışan=0 hatalı=1\n");
}

TEST(CheckerCliOptions, OptionLookup) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> list;
    bool ipv4, socks5;
  };
  // `--kind` is matched in any case, but `--proto` only as "socks5" in lower case, and " ipv4"
  // with a space is not ipv4. A flag in last place has no value, and the first `--list` wins.
  // `--kind` takes "--proto" as its value, so the "ipv4" after it is not read as a kind.
  const Case cases[] = {
      {{"check"}, std::nullopt, false, false},
      {{"check", "--list", "a.txt", "--kind", "ipv4", "--proto", "socks5"}, "a.txt", true, true},
      {{"check", "--kind", "IPV4", "--proto", "SOCKS5"}, std::nullopt, true, false},  // the kind in any case
      {{"check", "--kind", " ipv4", "--proto", "http"}, std::nullopt, false, false},
      {{"check", "--list"}, std::nullopt, false, false},             // last argument: absent
      {{"check", "--list", "", "--kind"}, "", false, false},         // empty value stays empty
      {{"check", "--list", "a", "--list", "b"}, "a", false, false},  // the first one counts
      {{"check", "--kind", "--proto", "ipv4"}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto got = check_options_from_args(c.args);
    EXPECT_EQ(got.list_path, c.list);
    EXPECT_EQ(got.ipv4, c.ipv4);
    EXPECT_EQ(got.socks5, c.socks5);
    EXPECT_FALSE(got.echo.has_value());
  }
}

TEST(CheckerCliOptions, ListFileLines) {
  const auto path = (std::filesystem::path(::testing::TempDir()) / "lines.txt").string();
  // Lines split at "\n" with one trailing "\r" removed. Empty lines are kept. A last line without
  // "\n" keeps its "\r" ("c:3\r"), and a final "\n" adds no empty line.
  std::ofstream(path, std::ios::binary) << "a:1\r\n\r\n\nb:2\r\nc:3\r";
  EXPECT_EQ(read_check_list(path), (std::vector<std::string>{"a:1", "", "", "b:2", "c:3\r"}));
  std::ofstream(path, std::ios::binary) << "a:1\n";
  EXPECT_EQ(read_check_list(path), (std::vector<std::string>{"a:1"}));
  // Notepad's and PowerShell's byte-order mark is no part of the first proxy.
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" "a:1\r\nb:2\r\n";
  EXPECT_EQ(read_check_list(path), (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(CheckerCliOptions, RowLines) {
  CheckRow row;
  row.label = "[::1]:80";
  row.ok = row.done = true;
  row.ms = 42;
  row.ip = "1.2.3.4";
  row.warning = "Çıkış IPv6 değil";
  // The format is "label ok= ms= ip=<ip> <warning> <error>". The error is empty here, so the line
  // ends in a space before "\n".
  EXPECT_EQ(check_row_line(row), "[::1]:80 ok=true ms=Some(42) ip=1.2.3.4 Çıkış IPv6 değil \n");
  EXPECT_EQ(check_totals_line(CheckSummary{3, 1, 2}), "toplam=3 çalışan=1 hatalı=2\n");
}

}  // namespace
}  // namespace qj
