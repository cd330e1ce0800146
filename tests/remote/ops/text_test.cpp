// The pure halves of the server operations: what the connection test reads from its probe, the service
// action scripts and their output reader, and the address-scan reader.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "remote/ops/scan.hpp"
#include "remote/ops/service.hpp"
#include "remote/ops/status.hpp"
#include "remote/server_shell.hpp"
#include "remote/spec.hpp"

namespace qj {
namespace {

// ---- connection test ----

TEST(InfoProbe, ReadsUidSystemAndKernel) {
  // Each row pairs the raw probe output with the four fields read_info_probe must give: whether
  // the probe ran, whether the uid was 0, the system name from the QJ_OS: line, and the kernel
  // line.
  struct Case {
    std::string output;
    bool ran, root;
    std::string os, kernel;
  };
  // As the rows show, the probe counts as run only when a QJ_OK_ line is present. CRLF line ends
  // are trimmed. The kernel is read only from a line that starts with "Linux", so neither an
  // indented line nor "GNU Linux" counts.
  const std::vector<Case> cases = {
      {"QJ_OK_0\nLinux srv 6.1.0 #1 SMP x86_64 GNU/Linux\nQJ_OS:Debian GNU/Linux 12 (bookworm)\n", true, true,
       "Debian GNU/Linux 12 (bookworm)", "Linux srv 6.1.0 #1 SMP x86_64 GNU/Linux"},
      // No os-release: the kernel line is there, the system name is empty.
      {"QJ_OK_0\r\nLinux srv 5.15\r\n", true, true, "", "Linux srv 5.15"},
      // Any uid but 0 is not root, also one that begins with a zero-like digit run elsewhere.
      {"QJ_OK_1000\nLinux a\nQJ_OS:Ubuntu 24.04 LTS\n", true, false, "Ubuntu 24.04 LTS", "Linux a"},
      {"bash: id: command not found\n", false, false, "", ""},
      // The kernel line must begin the line.
      {"QJ_OK_0\n  Linux indented\nGNU Linux\n", true, true, "", ""},
  };
  // Each field is checked on its own and the output is streamed into the message, so a failure
  // shows which row broke and in which field.
  for (const Case& c : cases) {
    InfoProbe p = read_info_probe(c.output);
    EXPECT_EQ(p.ran, c.ran) << c.output;
    EXPECT_EQ(p.root, c.root) << c.output;
    EXPECT_EQ(p.os_name, c.os) << c.output;
    EXPECT_EQ(p.kernel, c.kernel) << c.output;
  }
}

// The two sets pin down the summary rules. Directory and ipv4 flag pick the IPv4/IPv6 prefix,
// running picks the state word and count gives the proxy number. The PTYPE values socks and http
// become SOCKS5 and HTTP. The AUTH values proxy1 and proxy4 become random user/password and IP
// whitelist, with the keys listed in either order.
TEST(InfoProbe, InstallationLine) {
  // ipv4 is never set on this object, and the expected text begins with "IPv6", so the default
  // reads as IPv6.
  Installation v6;
  v6.dir = "/root/3proxy";
  v6.running = true;
  v6.count = 250;
  v6.meta = {{"AUTH", "proxy1"}, {"PTYPE", "socks"}};
  EXPECT_EQ(installation_summary_line(v6), "IPv6 kurulumu: çalışıyor · 250 proxy · SOCKS5 · Rastgele kullanıcı/şifre");
  // running and count are left unset, so the expected "durdurulmuş" and "0 proxy" come from the
  // defaults.
  Installation v4;
  v4.dir = "/root/3proxy-ipv4";
  v4.ipv4 = true;
  v4.meta = {{"PTYPE", "http"}, {"AUTH", "proxy4"}};
  EXPECT_EQ(installation_summary_line(v4), "IPv4 kurulumu: durdurulmuş · 0 proxy · HTTP · IP beyaz listesi");
}

// ---- service actions ----

TEST(ServiceAction, LabelsAndLineCounts) {
  // Codes 0 to 7 each have their own label. The out-of-range codes 8 and 4000000000 both fall back
  // to the refresh label rather than failing.
  const std::vector<std::pair<uint32_t, std::string>> labels = {
      {0, "Proxy listesini yenile"}, {1, "Başlat"},          {2, "Durdur"},          {3, "Yeniden başlat"},
      {4, "Logları getir"},          {5, "Logları temizle"}, {6, "Rotasyon durumu"}, {7, "Kurulumu sil"},
      {8, "Proxy listesini yenile"}, {4000000000u, "Proxy listesini yenile"}};
  // The cast lets the test pass codes that no enumerator names, which is how the fallback rows
  // reach the function.
  for (const auto& [code, label] : labels) EXPECT_EQ(service_action_label(static_cast<ServiceAction>(code)), label);

  // Together the three calls fix the range at 100 to 5000: 20 rises to 100, 10000 falls to 5000
  // and 500 is kept as given.
  EXPECT_EQ(clamp_log_lines(20), 100u);
  EXPECT_EQ(clamp_log_lines(10000), 5000u);
  EXPECT_EQ(clamp_log_lines(500), 500u);
}

// Each action is a packed server command; C++ only fills in the action, the set's folders and the count.
TEST(ServiceAction, CommandsAndTheirArguments) {
  // Each row gives the action, the set's address kind, the requested log line count, the server
  // command body expected, and the `set --` line expected before it.
  struct Case {
    ServiceAction action;
    AddressKind kind;
    uint32_t lines;
    std::string_view body;
    std::string args;
  };
  // Ipv6 maps to /root/3proxy and Ipv4 to /root/3proxy-ipv4. Uninstall passes its kind, its own
  // folder, then the other set's folder. Logs passes the folder and the clamped count, so 20
  // becomes '100'. Rotation status gets no argument line at all, and code 9 runs as a refresh.
  const Case cases[] = {
      {ServiceAction::Refresh, AddressKind::Ipv6, 500, server_shell::service, "set -- 'refresh' '/root/3proxy'\n"},
      {ServiceAction::Start, AddressKind::Ipv4, 500, server_shell::service, "set -- 'start' '/root/3proxy-ipv4'\n"},
      {ServiceAction::Stop, AddressKind::Ipv6, 500, server_shell::service, "set -- 'stop' '/root/3proxy'\n"},
      {ServiceAction::Restart, AddressKind::Ipv4, 500, server_shell::service, "set -- 'restart' '/root/3proxy-ipv4'\n"},
      {ServiceAction::Logs, AddressKind::Ipv6, 20, server_shell::service_logs, "set -- '/root/3proxy' '100'\n"},
      {ServiceAction::Logs, AddressKind::Ipv4, 10000, server_shell::service_logs,
       "set -- '/root/3proxy-ipv4' '5000'\n"},
      {ServiceAction::ClearLogs, AddressKind::Ipv4, 500, server_shell::service_clear_logs,
       "set -- '/root/3proxy-ipv4'\n"},
      {ServiceAction::RotationStatus, AddressKind::Ipv6, 500, server_shell::service_rotation, ""},
      {ServiceAction::Uninstall, AddressKind::Ipv6, 500, server_shell::service_uninstall,
       "set -- 'ipv6' '/root/3proxy' '/root/3proxy-ipv4'\n"},
      {ServiceAction::Uninstall, AddressKind::Ipv4, 500, server_shell::service_uninstall,
       "set -- 'ipv4' '/root/3proxy-ipv4' '/root/3proxy'\n"},
      {static_cast<ServiceAction>(9), AddressKind::Ipv6, 500, server_shell::service,
       "set -- 'refresh' '/root/3proxy'\n"},
  };
  // The expected script is the argument line followed by the body, so the quoted values become the
  // shell's positional parameters before the body reads them as $1, $2 and so on.
  for (const Case& c : cases) {
    EXPECT_EQ(service_action_script(c.action, c.kind, c.lines), c.args + std::string(c.body))
        << static_cast<uint32_t>(c.action);
  }
  // The pieces of the service command: the process rule and the stop that the installers use too.
  EXPECT_TRUE(server_shell::service.starts_with("qj_pids() {\n"));
  // The search includes the leading newline, so qj_stop must start a line of its own inside the
  // service body.
  EXPECT_NE(server_shell::service.find("\nqj_stop() {\n"), std::string_view::npos);
  // The service body always ends by testing qj_pids on $2, the set's folder, and printing QJ_STATE
  // then QJ_ACT_OK. read_service_output builds its state report from those lines.
  EXPECT_TRUE(server_shell::service.ends_with(
      "if [ -n \"$(qj_pids \"$2\")\" ]; then echo QJ_STATE:running; else echo QJ_STATE:stopped; fi\necho QJ_ACT_OK"));
  // The shared binary folder /root/.qj-bin is removed only when neither set's folder is left on
  // the server.
  EXPECT_TRUE(server_shell::service_uninstall.ends_with(
      "[ -d /root/3proxy ] || [ -d /root/3proxy-ipv4 ] || rm -rf /root/.qj-bin\necho QJ_REMOVED\necho QJ_ACT_OK"));
}

// Each row gives an action's raw output, the summary text expected and the whole JobUpdate
// expected, so any field set by mistake also fails the row.
TEST(ServiceAction, ReadsEachActionsOutput) {
  struct Case {
    ServiceAction action;
    AddressKind kind;
    std::string output;
    std::string summary;
    JobUpdate update;
  };
  // Starts from a default JobUpdate and applies one setter, so each row names only the fields it
  // expects to be filled.
  auto with = [](auto set) {
    JobUpdate u;
    set(u);
    return u;
  };
  // For logs, the text between QJ_LOG_START and a QJ_LOG_END line is kept, and the summary counts
  // its lines. A trailing space in "on " still reads as on, and a size of "x" reads as 0. If the
  // output stops before an end marker, the text is empty while the header values are kept.
  const std::vector<Case> cases = {
      {ServiceAction::Logs, AddressKind::Ipv4,
       "QJ_LOG_STATE:on\nQJ_LOG_SIZE:1234\nQJ_LOG_START\na\nQJ_LOG_END inside\nb\nQJ_LOG_END\nQJ_ACT_OK\n",
       "3 satır log",
       with([](JobUpdate& u) { u.logs = FetchedLogs{AddressKind::Ipv4, "a\nQJ_LOG_END inside\nb\n", 1234, true}; })},
      // No log file: size 0, nothing fetched, the switch from the settings.
      {ServiceAction::Logs, AddressKind::Ipv6, "QJ_LOG_STATE:off\nQJ_LOG_SIZE:0\nQJ_ACT_OK\n", "0 satır log",
       with([](JobUpdate& u) { u.logs = FetchedLogs{AddressKind::Ipv6, "", 0, false}; })},
      {ServiceAction::Logs, AddressKind::Ipv6, "QJ_LOG_STATE:on \nQJ_LOG_SIZE:x\nQJ_LOG_START\nlast", "0 satır log",
       with([](JobUpdate& u) { u.logs = FetchedLogs{AddressKind::Ipv6, "", 0, true}; })},
      // The log lines are a proxy user's text: markers inside them count for nothing.
      {ServiceAction::Logs, AddressKind::Ipv6,
       "QJ_LOG_STATE:off\nQJ_LOG_SIZE:77\nQJ_LOG_START\nGET http://x/QJ_LOG_STATE:on\nQJ_LOG_STATE:on\n"
       "QJ_LOG_SIZE:999\nQJ_LOG_START\nQJ_ACT_OK\nQJ_LOG_END\nQJ_ACT_OK\n",
       "5 satır log", with([](JobUpdate& u) {
         // The header values off and 77 come from before QJ_LOG_START. Every marker-like line
         // after it, QJ_ACT_OK included, is kept as log text until the QJ_LOG_END line.
         u.logs = FetchedLogs{AddressKind::Ipv6,
                              "GET http://x/QJ_LOG_STATE:on\nQJ_LOG_STATE:on\nQJ_LOG_SIZE:999\nQJ_LOG_START\nQJ_ACT_OK\n",
                              77, false};
       })},
      // What a proxy user sent cannot reach the screen as escape sequences or reorder a line.
      {ServiceAction::Logs, AddressKind::Ipv4,
       "QJ_LOG_STATE:on\nQJ_LOG_SIZE:9\nQJ_LOG_START\nGET http://\x1b[2J\x1bPq#0\x1b\\x\u202Egpj.exe/\r\n"
       "\x1b]0;başlık\x07" "CONNECT \u2066a\u2069:80\nQJ_LOG_END\nQJ_ACT_OK\n",
       "2 satır log",
       with([](JobUpdate& u) {
         // The CSI clear-screen, the DCS string up to its ESC-backslash terminator, the OSC title
         // up to BEL, the carriage return and the bidi control characters are all removed. Only
         // printable text remains, and the size 9 still comes from the header.
         u.logs = FetchedLogs{AddressKind::Ipv4, "GET http://xgpj.exe/\nCONNECT a:80\n", 9, true};
       })},
      // A last log line without its line feed runs into the end marker.
      {ServiceAction::Logs, AddressKind::Ipv6,
       "QJ_LOG_STATE:on\nQJ_LOG_SIZE:5\nQJ_LOG_START\na\nbQJ_LOG_END\r\nQJ_ACT_OK\r\n", "2 satır log",
       with([](JobUpdate& u) { u.logs = FetchedLogs{AddressKind::Ipv6, "a\nb", 5, true}; })},
      // Cut short after the log began: the end markers that a log line holds do not end it.
      {ServiceAction::Logs, AddressKind::Ipv6,
       "QJ_LOG_STATE:on\nQJ_LOG_SIZE:5\nQJ_LOG_START\nx QJ_LOG_END\nQJ_ACT_OK\ny\n", "0 satır log",
       with([](JobUpdate& u) { u.logs = FetchedLogs{AddressKind::Ipv6, "", 5, true}; })},
      {ServiceAction::ClearLogs, AddressKind::Ipv6, "QJ_ACT_OK\n", "Loglar temizlendi", JobUpdate{}},
      {ServiceAction::RotationStatus, AddressKind::Ipv6, "QJ_ROT:15\nQJ_ROT_LAST:1700000000\nQJ_ACT_OK\n",
       "Rotasyon 15 dakikada bir", with([](JobUpdate& u) { u.rotation = RotationInfo{15, 1700000000}; })},
      {ServiceAction::RotationStatus, AddressKind::Ipv4, "QJ_ROT:0\nQJ_ROT_LAST:\nQJ_ACT_OK\n", "Rotasyon kapalı",
       with([](JobUpdate& u) { u.rotation = RotationInfo{0, std::nullopt}; })},
      {ServiceAction::RotationStatus, AddressKind::Ipv4, "QJ_ROT:99999999999\nQJ_ACT_OK\n", "Rotasyon kapalı",
       with([](JobUpdate& u) { u.rotation = RotationInfo{0, std::nullopt}; })},
      {ServiceAction::Uninstall, AddressKind::Ipv4, "QJ_REMOVED\nQJ_ACT_OK\n", "Kurulum sunucudan kaldırıldı",
       with([](JobUpdate& u) { u.removed_kind = AddressKind::Ipv4; })},
      {ServiceAction::Refresh, AddressKind::Ipv6,
       "QJ_PX_START:2\n1.2.3.4:20000:u:p\n1.2.3.4:20001:u:p\nQJ_PX_END\nQJ_STATE:running\nQJ_ACT_OK\n",
       "Proxy servisi çalışıyor", with([](JobUpdate& u) {
         // The state comes from the QJ_STATE line and is tagged with the kind the action was run
         // for.
         u.service_state = ServiceState{AddressKind::Ipv6, true};
         // The list is the lines between QJ_PX_START and QJ_PX_END, with no trailing newline, and
         // the count 2 comes from the number on the start marker.
         u.list = ListPart{"1.2.3.4:20000:u:p\n1.2.3.4:20001:u:p", AddressKind::Ipv6, 2};
       })},
      // No list file: the running state alone.
      {ServiceAction::Refresh, AddressKind::Ipv4, "QJ_STATE:stopped\nQJ_ACT_OK\n", "Proxy servisi durdurulmuş",
       with([](JobUpdate& u) { u.service_state = ServiceState{AddressKind::Ipv4, false}; })},
      {ServiceAction::Stop, AddressKind::Ipv6, "QJ_STATE:stopped\nQJ_ACT_OK\n", "Proxy servisi durdurulmuş",
       with([](JobUpdate& u) { u.service_state = ServiceState{AddressKind::Ipv6, false}; })},
  };
  // Every row is read with its own action and kind, so the same output text could give a different
  // update under another action.
  for (const Case& c : cases) {
    ServiceOutcome o = read_service_output(c.action, c.kind, c.output);
    EXPECT_EQ(o.summary, c.summary) << c.output;
    EXPECT_EQ(o.update, c.update) << c.output;
  }
}

// A start that leaves nothing running, or a stop that leaves something running, is a failure; the state
// found is still reported.
TEST(ServiceAction, ActionThatDidNothingFails) {
  // An empty failure means the action counts as a success; a set one carries the message to show.
  struct Case {
    ServiceAction action;
    std::string output;
    std::optional<std::string> failure;
  };
  // A QJ_START_FAIL reason is appended after a colon. A restart that ends stopped fails without a
  // reason. A stop that ends running fails. A refresh that ends stopped is not a failure, because
  // it changes nothing.
  const std::vector<Case> cases = {
      {ServiceAction::Start, "QJ_START_FAIL:yapılandırma dosyası yok\nQJ_STATE:stopped\nQJ_ACT_OK\n",
       "Proxy servisi başlatılamadı: yapılandırma dosyası yok"},
      {ServiceAction::Restart, "QJ_STATE:stopped\nQJ_ACT_OK\n", "Proxy servisi başlatılamadı"},
      {ServiceAction::Start, "QJ_STATE:running\nQJ_ACT_OK\n", std::nullopt},
      {ServiceAction::Stop, "QJ_STATE:running\nQJ_ACT_OK\n", "Proxy servisi durdurulamadı: 3proxy hâlâ çalışıyor"},
      {ServiceAction::Stop, "QJ_STATE:stopped\nQJ_ACT_OK\n", std::nullopt},
      {ServiceAction::Refresh, "QJ_STATE:stopped\nQJ_ACT_OK\n", std::nullopt},
  };
  // Every row here runs as Ipv4; only the failure and the state are checked.
  for (const Case& c : cases) {
    ServiceOutcome o = read_service_output(c.action, AddressKind::Ipv4, c.output);
    EXPECT_EQ(o.failure, c.failure) << c.output;
    // An ASSERT stops the test here if the state is missing, before the next line dereferences it.
    ASSERT_TRUE(o.update.service_state) << c.output;
    // The expected flag is found by searching the raw output for "running", which here appears
    // only on QJ_STATE lines.
    EXPECT_EQ(o.update.service_state->running, c.output.find("running") != std::string::npos) << c.output;
  }
}

// A trailing line feed does not start a new line, a final line without one still counts, and
// "\n\n" holds two empty lines.
TEST(ServiceAction, CountsLines) {
  EXPECT_EQ(count_text_lines(""), 0u);
  EXPECT_EQ(count_text_lines("a"), 1u);
  EXPECT_EQ(count_text_lines("a\n"), 1u);
  EXPECT_EQ(count_text_lines("a\nb"), 2u);
  EXPECT_EQ(count_text_lines("\n\n"), 2u);
}

// ---- management ----

// The reason of a refused management change: the first "✗ HATA" line of the run, in the script's words.
TEST(Manage, RefusalReason) {
  // Extra spaces and a CR around the reason are trimmed, and the first of several error lines
  // wins. A bare marker gives a fixed fallback text. Lines that lack either the cross or "HATA",
  // and empty output, give no refusal.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"-- Proxy yönetimi\n✗ HATA: Port 1025-65000 arası olmalı\nDurum: ✓\n", "Port 1025-65000 arası olmalı"},
      {"✗  HATA:  iki boşluklu  \r\n", "iki boşluklu"},
      {"Gecersiz secim\n✗ HATA: birinci\n✗ HATA: ikinci\n", "birinci"},
      {"✗ HATA\n", "Sunucu değişikliği reddetti"},
      {"⚠ Bu kimlik doğrulama modunda şifre yok\n✓ Yapılandırma uygulandı\nQJ_RUN_DONE_0\n", std::nullopt},
      {"HATA olmayan satır\n✗ başka bir iş\n", std::nullopt},
      {"", std::nullopt},
  };
  // The output is streamed into the message, so a failing row can be told apart.
  for (const auto& [output, want] : cases) EXPECT_EQ(manage_refusal(output), want) << output;
}

// ---- address scan ----

std::string probe(std::string v4, std::string v6, std::string rest = "") {
  // Builds a scan output the way the server prints it: the IPv4 line, the IPv6 line, any test and
  // route lines, then the done marker.
  return "QJ4IF:" + v4 + "\nQJ6IF:" + v6 + "\n" + rest + "QJ_PROBE_DONE\n";
}

TEST(Scan, ReadsAddressesAndSuggestions) {
  // The connection's peer address. When it appears among the IPv4 addresses, it becomes the
  // connected address.
  const auto v4peer = asio::ip::make_address("198.18.0.2");
  struct Case {
    std::string name;
    std::string output;
    std::optional<asio::ip::address> peer;
    ScanResult want;
  };
  // When the output has no test lines, all three tests are absent, and they are listed in this
  // fixed order.
  auto absent_tests = std::vector<Ipv6Probe>{{"TCP (Cloudflare)", std::nullopt}, {"TCP (Google)", std::nullopt},
                                             {"Ping", std::nullopt}};
  std::vector<Case> cases;
  {
    ScanResult r;
    r.ipv4_addresses = {{"198.18.0.2", 24, true}, {"10.0.0.5", 8, false}, {"198.18.1.2", 32, true}};
    r.ipv6_tests = absent_tests;
    r.ipv4_suggestion = "198.18.0.2, 198.18.1.2";
    r.connected_ipv4 = "198.18.0.2";
    cases.push_back({"no IPv6 at all", probe("198.18.0.2/24 10.0.0.5/8 198.18.1.2/32 ", ""), v4peer, r});
  }
  {
    ScanResult r;
    r.ipv4_addresses = {{"198.18.0.2", 24, true}};
    // "Shorter text first": ::9 sorts before ::10. The fe80:: and fd00:: addresses are dropped,
    // and the first remaining one becomes the public address and the suggestion.
    r.ipv6_addresses = {{"2001:db8::9", 64, false}, {"2001:db8::10", 64, false}};
    // "ok" reads as true and "fail" as false, while an empty value stays absent. One passing test
    // is enough for ipv6_reachable.
    r.ipv6_tests = {{"TCP (Cloudflare)", true}, {"TCP (Google)", false}, {"Ping", std::nullopt}};
    r.ipv4_suggestion = "198.18.0.2";
    r.connected_ipv4 = "198.18.0.2";
    r.public_ipv6 = "2001:db8::9";
    r.ipv6_route = "default via fe80::1 dev eth0 metric 1024 pref medium";
    r.ipv6_suggestion = "2001:db8::9";
    r.subnet_suggestion = "64";
    r.ipv6_reachable = true;
    cases.push_back({"shorter text first, link-local and ULA dropped",
                     probe("198.18.0.2/24", "2001:db8::10/64 fe80::1/64 fd00::5/8 2001:db8::9/64 ",
                           "QJ6TCP_CF:ok\nQJ6TCP_G:fail\nQJ6PING:\n"
                           "QJ6ROUTE:default via fe80::1 dev eth0 metric 1024 pref medium\n"),
                     v4peer, r});
  }
  {
    ScanResult r;
    // A missing, "+" or 300 prefix length reads as 0. The five-part, zero-padded and IPv6 entries
    // on the IPv4 line are dropped.
    r.ipv4_addresses = {{"198.18.0.2", 0, true}, {"198.18.0.3", 0, true}, {"198.18.0.4", 0, true}};
    r.ipv6_addresses = {{"2001:db8:1::1", 56, false}};
    r.ipv6_tests = {{"TCP (Cloudflare)", false}, {"TCP (Google)", false}, {"Ping", false}};
    r.ipv4_suggestion = "198.18.0.2, 198.18.0.3, 198.18.0.4";
    // The peer is not among the interface addresses, so it is still reported as the connected
    // address and behind_nat is set.
    r.connected_ipv4 = "198.18.1.50";
    r.public_ipv6 = "2001:db8:1::1";
    r.ipv6_suggestion = "2001:db8:1::1";
    r.subnet_suggestion = "64";
    r.behind_nat = true;
    cases.push_back({"odd lengths, malformed entries and NAT",
                     probe("198.18.0.2 198.18.0.3/+ 198.18.0.4/300 1.2.3.4.5/8 198.018.0.1/8 2001:db8::1/64",
                           "2001:db8:1::1/56 zz::1/64 3fff::/x",
                           "QJ6TCP_CF:fail\nQJ6TCP_G:no\nQJ6PING:fail\nQJ6ROUTE:\n"),
                     asio::ip::make_address("198.18.1.50"), r});
    // 3fff:: is in 2000::/3 too: the malformed length only makes it 0.
    cases.back().want.ipv6_addresses.insert(cases.back().want.ipv6_addresses.begin(), {"3fff::", 0, false});
    // Being the shorter text, 3fff:: sorts ahead and takes over the public address and the
    // suggestion.
    cases.back().want.public_ipv6 = "3fff::";
    cases.back().want.ipv6_suggestion = "3fff::";
  }
  {
    ScanResult r;
    r.ipv4_addresses = {{"192.168.1.10", 24, false}};
    r.ipv6_addresses = {{"2001:db8:100::2", 48, false}};
    r.ipv6_tests = absent_tests;
    r.public_ipv6 = "2001:db8:100::2";
    r.ipv6_suggestion = "2001:db8:100::2";
    r.subnet_suggestion = "48";
    cases.push_back({"private peer: no connected address, no NAT",
                     probe("192.168.1.10/24", "2001:db8:100::2/48"), asio::ip::make_address("192.168.1.10"), r});
  }
  {
    ScanResult r;
    r.ipv6_addresses = {{"2001:db8:100::2", 64, false}};
    r.ipv6_tests = absent_tests;
    // With an IPv6 peer, the public address is the peer in its compressed form, while the
    // suggestion still comes from the interface list.
    r.public_ipv6 = "2001:db8:100::7";
    r.ipv6_suggestion = "2001:db8:100::2";
    r.subnet_suggestion = "64";
    cases.push_back({"reached over IPv6: the peer is the public address",
                     probe("", "2001:db8:100::2/64"), asio::ip::make_address("2001:db8:100:0::7"), r});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(parse_scan_output(c.output, c.peer), c.want) << c.name;
  }
}

// An empty result prints "yok" for both lists and dashes for both public addresses.
TEST(Scan, LogText) {
  ScanResult r;
  EXPECT_EQ(scan_log_text(r), "IPv4: yok\nIPv6: yok\nBağlanılan genel IPv4: —  ·  Genel IPv6: —");
  r.ipv4_addresses = {{"198.18.0.2", 24, true}, {"10.0.0.1", 8, false}};
  r.ipv6_addresses = {{"2001:db8::1", 64, false}};
  r.connected_ipv4 = "198.18.0.2";
  r.public_ipv6 = "2001:db8::1";
  EXPECT_EQ(scan_log_text(r),
            "IPv4: 198.18.0.2/24, 10.0.0.1/8\nIPv6: 2001:db8::1/64\nBağlanılan genel IPv4: 198.18.0.2  ·  Genel IPv6: "
            "2001:db8::1");
  // Only the entries marked public survive.
  EXPECT_EQ(public_ipv4_addresses(r.ipv4_addresses), std::vector<std::string>{"198.18.0.2"});
}

TEST(Scan, LongAddressListIsShortenedWithACount) {
  // Every address of a large set on one line was once 1.6 MB of one log line.
  ScanResult r;
  // 40000 distinct /128 addresses, made by splitting i into two hex groups.
  for (int i = 0; i < 40000; ++i) r.ipv6_addresses.push_back({fmt::format("2001:db8:1:2:3:4:{:x}:{:x}", i / 65536, i % 65536), 128, false});
  const std::string text = scan_log_text(r);
  // The line is cut to 20 addresses (the last is hex 13, i = 19), and the other 39980 are given as
  // a count.
  EXPECT_LT(text.size(), 2000u);
  EXPECT_NE(text.find("IPv6: 2001:db8:1:2:3:4:0:0/128, 2001:db8:1:2:3:4:0:1/128, "), std::string::npos) << text;
  EXPECT_NE(text.find("2001:db8:1:2:3:4:0:13/128 … ve 39980 adres daha\n"), std::string::npos) << text;
}

TEST(Scan, ProbeScriptIsSixLines) {
  const std::string s(scan_probe_script);
  // Exactly five line feeds, so the script is six lines.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 5);
  // The script ends by printing the done marker, which the scan reader expects last.
  EXPECT_TRUE(s.ends_with("fi;echo QJ_PROBE_DONE"));
  // tr turns line feeds into spaces, so each address family arrives on the single QJ4IF or QJ6IF
  // line that the reader splits.
  EXPECT_NE(s.find("tr '\\n' ' '"), std::string::npos);
}

}  // namespace
}  // namespace qj
