// `nerko --cli check` end to end: the real program, run in the sandbox's client namespace, tests proxy
// lists against HTTP and SOCKS5 services of our own daemon on the sandbox server. Each service leaves
// through an exit address of its own, and the sandbox's echo host answers with the address it sees, so
// every working row must show exactly the exit of the service it went through.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sandbox/daemon_on_server.hpp"
#include "sandbox/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace sbx = qj::testing;

// Ports of the daemon's services on the server's public IPv4 address.
constexpr int kHttpAuth = 31281;    // user and password, IPv4 exit (first extra address)
constexpr int kHttpAuth6 = 31282;   // user and password, IPv6 exit first, IPv4 exit as fallback
constexpr int kHttpOpen = 31283;    // no credentials, the server's own address as exit
constexpr int kSocksAuth = 31291;   // user and password, IPv4 exit (second extra address)
constexpr int kSocksAuth6 = 31292;  // user and password, its own IPv6 exit first
constexpr int kSocksOpen = 31293;   // no credentials, the server's own address as exit
constexpr int kDead = 31299;        // nothing listens

constexpr const char* kUser = "e2e";
constexpr const char* kPass = "s3cr:et";  // a ':' inside the password travels in the list's last field

const char* const kInvalid = "Geçersiz satır (atlandı)";
const char* const kRefused = "Bağlantı reddedildi (proxy kapalı)";
const char* const kAuthDenied = "Kimlik doğrulama reddedildi";
const char* const kMethodDenied = "Kimlik doğrulama reddedildi (yöntem kabul edilmedi)";
const char* const kNotIpv6 = "Çıkış IPv6 değil";

struct Outcome {
  int code = -1;
  std::string out, err;
};

// The latency differs from run to run; everything else in a row is fixed.
std::string without_latency(const std::string& text) {
  static const std::regex ms(R"( ms=Some\(\d+\) )");
  return std::regex_replace(text, ms, " ms=Some(N) ");
}

std::string ok_row(const std::string& label, const std::string& ip, const std::string& warning = "") {
  return label + " ok=true ms=Some(N) ip=" + ip + " " + warning + " \n";
}

std::string failed_row(const std::string& label, const std::string& error) {
  return label + " ok=false ms=None ip=  " + error + "\n";
}

std::string totals(int tested, int working, int failed) {
  return "toplam=" + std::to_string(tested) + " çalışan=" + std::to_string(working) +
         " hatalı=" + std::to_string(failed) + "\n";
}

class CheckE2e : public ::testing::Test {
 protected:
  static inline std::optional<sbx::Sandbox> sb;
  static inline std::string skip_reason;
  static inline std::string setup_error;
  static inline std::string v4, exit_a, exit_b, exit6_http, exit6_socks;

  static std::string host_dir() { return sb->root + "/cli_check"; }
  static constexpr const char* kServerDir = "/root/cli_check";

  static sbx::CommandResult on_server(const std::string& cmd) { return sbx::server(*sb, cmd); }

  static void SetUpTestSuite() {
    sb = sbx::load(&skip_reason);
    if (!sb) return;
    if (sb->profile != "default") {
      skip_reason = "the IPv6 exits need the sandbox's default profile, not " + sb->profile;
      sb.reset();
      return;
    }
    v4 = sb->server_ipv4;
    if (sb->server_ipv4_extra.size() < 2 || !sb->ipv6_prefix_addr.ends_with("::")) {
      setup_error = "the sandbox lacks two extra IPv4 addresses or a routed IPv6 prefix";
      return;
    }
    exit_a = sb->server_ipv4_extra[0];
    exit_b = sb->server_ipv4_extra[1];
    // Inside the routed prefix but outside the server's own /64: only the added address answers there.
    const std::string p = sb->ipv6_prefix_addr.substr(0, sb->ipv6_prefix_addr.size() - 2);
    exit6_http = p + ":c4e::1";
    exit6_socks = p + ":c4e::2";

    setup_error = sbx::place_daemon(host_dir(), QJ_DAEMON_BIN);
    if (!setup_error.empty()) return;

    // The echo names come from the server's /etc/hosts; the name server is a closed local port, so a
    // daemon that ignored the hosts file would fail the working rows instead of escaping the sandbox.
    const std::string d = kServerDir;
    std::ofstream cfg(host_dir() + "/3proxy.cfg");
    cfg << "nserver 127.0.0.1:9\n"
           "daemon\n"
           "pidfile " << d << "/3proxy.pid\n"
           "log " << d << "/3proxy.log\n"
           "auth strong\n"
           "users " << kUser << ":CL:" << kPass << "\n"
           "allow " << kUser << "\n"
           "proxy -p" << kHttpAuth << " -i" << v4 << " -e" << exit_a << "\n"
           "proxy -p" << kHttpAuth6 << " -i" << v4 << " -e" << exit_b << " -e" << exit6_http << " -64\n"
           "socks -p" << kSocksAuth << " -i" << v4 << " -e" << exit_b << "\n"
           "socks -p" << kSocksAuth6 << " -i" << v4 << " -e" << exit_a << " -e" << exit6_socks << " -64\n"
           "flush\n"
           "auth none\n"
           "proxy -p" << kHttpOpen << " -i" << v4 << " -e" << v4 << "\n"
           "socks -p" << kSocksOpen << " -i" << v4 << " -e" << v4 << "\n";
    cfg.close();

    const std::string dev = sb->server_if;
    auto r = on_server("ip -6 addr add " + exit6_http + "/128 dev " + dev + " nodad && ip -6 addr add " +
                       exit6_socks + "/128 dev " + dev + " nodad");
    if (r.exit_code != 0) {
      setup_error = "cannot add the IPv6 exits: " + r.err;
      return;
    }
    setup_error = sbx::start_daemon(*sb, d);
  }

  static void TearDownTestSuite() {
    if (!sb) return;
    const std::string d = kServerDir;
    // SIGTERM removes the pid file on the way out; wait for that (bounded) so nothing of ours is left
    // running when the sandbox is checked.
    on_server("if [ -s " + d + "/3proxy.pid ]; then kill $(cat " + d + "/3proxy.pid); i=0; while [ -e " + d +
              "/3proxy.pid ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; fi");
    if (!exit6_http.empty())
      on_server("ip -6 addr del " + exit6_http + "/128 dev " + sb->server_if + "; ip -6 addr del " + exit6_socks +
                "/128 dev " + sb->server_if + "; true");
    std::error_code ec;
    fs::remove_all(host_dir(), ec);
    sb.reset();
  }

  void SetUp() override {
    if (!sb) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(setup_error.empty()) << setup_error;
  }

  // The connection log of the daemon, shown when a row disagrees.
  static std::string daemon_log() {
    std::ifstream in(host_dir() + "/3proxy.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static Outcome check(const std::string& list_text, const std::vector<std::string>& options) {
    const std::string list = host_dir() + "/list.txt";
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      out << list_text;
    }
    std::vector<std::string> argv = {QJ_NERKO_BIN, "--cli", "check", "--list", list};
    argv.insert(argv.end(), options.begin(), options.end());
    sbx::CommandResult r = sbx::run_command(argv, {}, std::chrono::seconds(60));
    return Outcome{r.exit_code, r.out, r.err};
  }

  static std::string at(int port) { return v4 + ":" + std::to_string(port); }
  static std::string creds() { return std::string(kUser) + ":" + kPass; }
};

TEST_F(CheckE2e, HttpIpv4ListMixesWorkingAndFailedRows) {
  const std::string list = at(kHttpAuth) + ":" + creds() + "\n" +
                           "http://" + kUser + ":wrong@" + at(kHttpAuth) + "/\n" +
                           at(kHttpAuth) + "\n" +
                           at(kHttpOpen) + "\r\n" +
                           at(kDead) + "\n" +
                           "not a proxy\n" +
                           "\n" +
                           "  " + at(kHttpAuth6) + ":" + creds() + "  \n";
  Outcome o = check(list, {"--kind", "ipv4"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(without_latency(o.out), ok_row(at(kHttpAuth), exit_a) +
                                        failed_row(at(kHttpAuth), kAuthDenied) +
                                        failed_row(at(kHttpAuth), kAuthDenied) +
                                        ok_row(at(kHttpOpen), v4) +
                                        failed_row(at(kDead), kRefused) +
                                        failed_row("not a proxy", kInvalid) +
                                        failed_row("", kInvalid) +
                                        ok_row(at(kHttpAuth6), exit_b) +
                                        totals(8, 3, 5))
      << o.out << "\n" << daemon_log();
}

TEST_F(CheckE2e, HttpIpv6RunShowsTheIpv6ExitAndWarnsOnIpv4Exits) {
  const std::string list = at(kHttpAuth6) + ":" + creds() + "\n" +
                           at(kHttpAuth) + ":" + creds() + "\n" +
                           at(kHttpOpen) + "\n" +
                           at(kHttpAuth6) + ":" + kUser + ":nope\n" +
                           "# a comment is a line too\n" +
                           at(kDead);
  Outcome o = check(list, {});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(without_latency(o.out), ok_row(at(kHttpAuth6), exit6_http) +
                                        ok_row(at(kHttpAuth), exit_a, kNotIpv6) +
                                        ok_row(at(kHttpOpen), v4, kNotIpv6) +
                                        failed_row(at(kHttpAuth6), kAuthDenied) +
                                        failed_row("# a comment is a line too", kInvalid) +
                                        failed_row(at(kDead), kRefused) +
                                        totals(6, 3, 3))
      << o.out << "\n" << daemon_log();
}

TEST_F(CheckE2e, Socks5Ipv4ListMixesWorkingAndFailedRows) {
  const std::string list = "socks5://" + creds() + "@" + at(kSocksAuth) + "\n" +
                           at(kSocksAuth) + ":" + kUser + ":wrong\n" +
                           at(kSocksAuth) + "\n" +
                           "socks5h://" + at(kSocksOpen) + "\n" +
                           at(kDead) + ":" + creds() + "\n" +
                           "\n" +
                           at(kSocksAuth6) + ":" + creds() + "\n" +
                           "198.18.0.2:99999\n";
  Outcome o = check(list, {"--kind", "ipv4", "--proto", "socks5"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(without_latency(o.out), ok_row(at(kSocksAuth), exit_b) +
                                        failed_row(at(kSocksAuth), kAuthDenied) +
                                        failed_row(at(kSocksAuth), kMethodDenied) +
                                        ok_row(at(kSocksOpen), v4) +
                                        failed_row(at(kDead), kRefused) +
                                        failed_row("", kInvalid) +
                                        ok_row(at(kSocksAuth6), exit_a) +
                                        failed_row("198.18.0.2:99999", kInvalid) +
                                        totals(8, 3, 5))
      << o.out << "\n" << daemon_log();
}

TEST_F(CheckE2e, Socks5Ipv6RunWithOnlyWorkingRowsEndsWithZero) {
  const std::string list = at(kSocksAuth6) + ":" + creds() + "\n" +
                           at(kSocksOpen) + "\n" +
                           at(kSocksAuth) + ":" + creds() + "\n";
  Outcome o = check(list, {"--proto", "socks5"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(without_latency(o.out), ok_row(at(kSocksAuth6), exit6_socks) +
                                        ok_row(at(kSocksOpen), v4, kNotIpv6) +
                                        ok_row(at(kSocksAuth), exit_b, kNotIpv6) +
                                        totals(3, 3, 0))
      << o.out << "\n" << daemon_log();
}

// The same proxies spoken to in the other protocol never pass for working ones.
TEST_F(CheckE2e, WrongProtocolFails) {
  // The SOCKS service drops an HTTP request without an HTTP answer.
  Outcome o = check(at(kSocksOpen) + "\n", {"--kind", "ipv4"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, failed_row(at(kSocksOpen), "Proxy geçerli bir yanıt vermedi") + totals(1, 0, 1))
      << daemon_log();

  // The HTTP service waits for the rest of a request line; whichever side gives up first, the row fails.

  o = check(at(kHttpOpen) + "\n", {"--kind", "ipv4", "--proto", "socks5"});
  EXPECT_EQ(o.code, 1);
  ASSERT_EQ(o.out.find(" ok=true "), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.starts_with(at(kHttpOpen) + " ok=false ms=None ip=  ")) << o.out;
  EXPECT_TRUE(o.out.ends_with(totals(1, 0, 1))) << o.out;
}

TEST_F(CheckE2e, MissingListAndUnknownActionExitCodes) {
  sbx::CommandResult r =
      sbx::run_command({QJ_NERKO_BIN, "--cli", "check", "--list", host_dir() + "/absent.txt"}, {},
                       std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, totals(0, 0, 0));

  r = sbx::run_command({QJ_NERKO_BIN, "--cli", "chek", "--list", host_dir() + "/absent.txt"}, {},
                       std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bilinmeyen işlem: chek\n");
}

}  // namespace
