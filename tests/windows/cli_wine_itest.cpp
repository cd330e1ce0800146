// The Windows program's command line (nerko.exe under wine) beside the Linux program, against the sandbox
// server: each action word gives the same result lines and exit codes. Wine runs in a prefix of its own
// in the build folder; its wineserver is started here, inside the sandbox's client namespace (wine's
// sockets live in the wineserver), and ended when the tests end.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "store/json.hpp"
#include "store/records.hpp"

namespace {

namespace sbx = qj::testing;
namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Inside wine, Z: is the Linux root.
std::string windows_path(const stdfs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// What differs between two runs of the same request: the server's uptime and load, and latencies.
std::string normalized(std::string text) {
  text = std::regex_replace(text, std::regex("uptime=\\d+ load=[^\n]*"), "uptime=# load=#");
  text = std::regex_replace(text, std::regex("ms=Some\\(\\d+\\)"), "ms=Some(#)");
  return text;
}

// The lines a caller acts on: updates, the result line and the proxy test's totals.
std::string result_lines(const std::string& out) {
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[güncelleme]") || line.starts_with("=== SONUÇ:") || line.starts_with("toplam="))
      kept += line + "\n";
  return normalized(kept);
}

// The processes of the wine prefix `prefix` whose name begins with `comm` (wine names a program's process
// after its exe; the wineserver script starts wineserver64).
std::vector<int> wine_processes(const stdfs::path& prefix, const std::string& comm) {
  std::vector<int> found;
  const std::string mark = "WINEPREFIX=" + prefix.string();
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string own = slurp(entry.path() / "comm");
    if (!own.empty() && own.back() == '\n') own.pop_back();
    if (!own.starts_with(comm)) continue;
    const std::string environ = slurp(entry.path() / "environ");
    std::size_t at = environ.find(mark);
    while (at != std::string::npos && at != 0 && environ[at - 1] != '\0') at = environ.find(mark, at + 1);
    if (at != std::string::npos && (at + mark.size() == environ.size() || environ[at + mark.size()] == '\0'))
      found.push_back(std::stoi(name));
  }
  return found;
}

// User and system processor time of a process so far, in clock ticks; -1 once it is gone.
long long cpu_ticks(int pid) {
  const std::string stat = slurp(stdfs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3 of the line, utime 14 and stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

class WindowsCli : public sbx::SandboxTest {
 protected:
  static inline stdfs::path dir_;
  static inline std::string wine_, wineserver_;

  static void SetUpTestSuite() {
    if (!stdfs::exists(QJ_WINDOWS_NERKO)) return;
    wine_ = sbx::shell("command -v wine64 || echo /usr/lib/wine/wine64").out;
    wineserver_ = sbx::shell("command -v wineserver || echo /usr/lib/wine/wineserver").out;
    while (!wine_.empty() && wine_.back() == '\n') wine_.pop_back();
    while (!wineserver_.empty() && wineserver_.back() == '\n') wineserver_.pop_back();
    dir_ = stdfs::path(QJ_WINE_DIR) / ("cli-" + std::to_string(getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "prefix");
    // The server stays up for the whole suite; its own output never reaches a caller's pipe.
    sbx::shell(env() + " " + sbx::shell_quote(wineserver_) + " -p >/dev/null 2>&1 </dev/null",
               std::chrono::seconds(60));
    sbx::shell(env() + " " + sbx::shell_quote(wine_) + " wineboot.exe -i >/dev/null 2>&1 </dev/null",
               std::chrono::seconds(300));
  }

  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    sbx::shell(env() + " " + sbx::shell_quote(wineserver_) + " -k >/dev/null 2>&1; " + env() + " " +
                   sbx::shell_quote(wineserver_) + " -w >/dev/null 2>&1",
               std::chrono::seconds(60));
    stdfs::remove_all(dir_);
  }

  static std::string env() {
    return "WINEPREFIX=" + sbx::shell_quote((dir_ / "prefix").string()) +
           " WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=";
  }

  void SetUp() override {
    sbx::SandboxTest::SetUp();
    if (IsSkipped()) return;
    if (!stdfs::exists(QJ_WINDOWS_NERKO)) GTEST_SKIP() << "nerko.exe yok (tools/windows.sh)";
    if (!stdfs::exists(wine_)) GTEST_SKIP() << "wine64 yok";
  }

  Args connection(Args args) const {
    args.insert(args.begin() + 1, {"--host", sb.host, "--port", std::to_string(sb.port)});
    return args;
  }

  Outcome linux_cli(const Args& args) const {
    Args argv = {"env", "QJ_PASS=" + sb.password, QJ_NERKO_BIN, "--cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    sbx::CommandResult r = sbx::run_command(argv, {}, std::chrono::seconds(300));
    return Outcome{r.exit_code, r.out, r.err};
  }

  // Wine's helper processes inherit its output handles, so the output goes to files, not to a pipe.
  Outcome windows_cli(const Args& args) const {
    std::string cmd = env() + " QJ_PASS=" + sbx::shell_quote(sb.password) + " " + sbx::shell_quote(wine_) + " " +
                      sbx::shell_quote(QJ_WINDOWS_NERKO) + " --cli";
    for (const std::string& a : args) cmd += " " + sbx::shell_quote(a);
    cmd += " >" + sbx::shell_quote((dir_ / "out").string()) + " 2>" + sbx::shell_quote((dir_ / "err").string()) +
           " </dev/null";
    sbx::CommandResult r = sbx::shell(cmd, std::chrono::seconds(300));
    return Outcome{r.exit_code, slurp(dir_ / "out"), slurp(dir_ / "err")};
  }

  static stdfs::path prefix() { return dir_ / "prefix"; }

  void on_server(const std::string& cmd) {
    auto r = sbx::server(sb, cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.err;
  }
};

qj::DeployForm ipv6_form() {
  qj::DeployForm f;
  f.prefix = "2001:db8:100";
  f.subnet = "48";
  f.count = "20";
  f.disable_firewall = false;
  return f;
}

TEST_F(WindowsCli, SameOutputWithoutAnInstallation) {
  on_server("for d in /root/3proxy /root/3proxy-ipv4; do [ -f $d/3proxy.pid ] && kill $(cat $d/3proxy.pid); done; "
            "pkill -x 3proxy; rm -rf /root/3proxy /root/3proxy-ipv4 /root/.qj-bin /root/.qj-crontab /root/ip.list*; "
            "crontab -r 2>/dev/null; true");
  const Args cases[] = {
      connection({"test"}),
      connection({"status"}),
      // Arguments outside ASCII reach the server intact; the exit status is the command's.
      connection({"cmd", "--cmd", "printf 'Şule çalışıyor\\n'; uname -m; exit 3"}),
      // A string introducer never ended hides nothing after its line.
      connection({"cmd", "--cmd", "printf 'once\\n\\033_x\\n'; sleep 1; seq 1 100; sleep 1; echo son"}),
      {"bilinmez"},
      {"install", "--json", "{"},
      // Management values that cannot be read as meant: the usage code and the same reason, nothing sent.
      connection({"manage", "--manage", "port:1e4"}),
      connection({"manage", "--manage", "bogus:1"}),
      connection({"manage", "--manage", "rot_on:-1", "--kind", "ipv6"}),
      connection({"manage", "--manage", "addip:127.0.0.1", "--kind", "ipv4"}),
  };
  for (const Args& args : cases) {
    const Outcome lin = linux_cli(args);
    const Outcome win = windows_cli(args);
    EXPECT_EQ(win.code, lin.code) << args[0];
    EXPECT_EQ(normalized(win.out), normalized(lin.out)) << args[0];
    EXPECT_EQ(win.err, lin.err) << args[0];
  }
  // Standard output is UTF-8 with "\n" line ends, as on Linux.
  const Outcome cmd = windows_cli(connection({"cmd", "--cmd", "echo Şule"}));
  EXPECT_NE(cmd.out.find("\nŞule\n"), std::string::npos) << cmd.out;
  EXPECT_EQ(cmd.out.find('\r'), std::string::npos);
}

// Ed25519 as OpenSSL writes it (PKCS#8 PEM) logs in.
TEST_F(WindowsCli, Ed25519KeyInPkcs8LogsIn) {
  const auto key = sb.env.find("QJ_SB_KEY_ED25519_PKCS8");
  ASSERT_NE(key, sb.env.end());
  const Outcome win = windows_cli(connection({"cmd", "--cmd", "echo anahtar", "--keyfile", windows_path(key->second)}));
  EXPECT_EQ(win.code, 0) << win.out << win.err;
  EXPECT_TRUE(win.out.ends_with("\nanahtar\n\n=== SONUÇ: Ok(\"Çıkış kodu: 0\")\n")) << win.out;
}

// A command that prints nothing for 200 s: the session lives on keep-alives alone, over more than ten of
// their intervals, and the command's last output and exit status arrive. It changes nothing on the server,
// so CTest runs it as a test of its own beside the others (cmake/rooms/windows.cmake).
TEST_F(WindowsCli, QuietCommandKeepsItsSession) {
  const Outcome win = windows_cli(connection({"cmd", "--cmd", "sleep 200; echo x; exit 3"}));
  EXPECT_EQ(win.code, 0) << win.out << win.err;
  EXPECT_TRUE(win.out.ends_with("\n$ sleep 200; echo x; exit 3\nx\n\n=== SONUÇ: Ok(\"Çıkış kodu: 3\")\n")) << win.out;
}

TEST_F(WindowsCli, InstallManageActionsAndCheckOfA20ProxySet) {
  on_server("for d in /root/3proxy /root/3proxy-ipv4; do [ -f $d/3proxy.pid ] && kill $(cat $d/3proxy.pid); done; "
            "pkill -x 3proxy; rm -rf /root/3proxy /root/3proxy-ipv4 /root/.qj-bin /root/.qj-crontab /root/ip.list*; "
            "crontab -r 2>/dev/null; true");
  const Args install = connection({"install", "--json", qj::write_deploy_form_json(ipv6_form())});
  const Args uninstall = connection({"action", "--action", "uninstall", "--kind", "ipv6"});

  // The Linux program installs and removes the set; then the Windows program installs it.
  const Outcome lin = linux_cli(install);
  ASSERT_EQ(lin.code, 0) << lin.out << lin.err;
  ASSERT_EQ(linux_cli(uninstall).code, 0);
  const Outcome win = windows_cli(install);
  ASSERT_EQ(win.code, 0) << win.out << win.err;
  EXPECT_TRUE(win.out.ends_with("\n=== SONUÇ: Ok(\"Kurulum tamamlandı · 20 proxy\")\n")) << win.out;
  EXPECT_NE(win.out.find("\n[güncelleme] Ipv6 liste: 20 proxy, ilk satır: "), std::string::npos) << win.out;
  auto sonuc = [](const std::string& out) { return out.substr(out.rfind("\n=== SONUÇ:")); };
  EXPECT_EQ(sonuc(win.out), sonuc(lin.out));

  // Each request from the same starting state with both programs: the Linux program makes it and undoes
  // it, then the Windows program makes it.
  struct Request {
    Args make, undo;
    std::string state;  // an update line the result must hold
  };
  const Request requests[] = {
      {connection({"manage", "--manage", "log_on", "--kind", "ipv6"}),
       connection({"manage", "--manage", "log_off", "--kind", "ipv6"}), "LOG\", \"on\")"},
      {connection({"action", "--action", "stop", "--kind", "ipv6"}),
       connection({"action", "--action", "start", "--kind", "ipv6"}), "[güncelleme] çalışma (Ipv6, false)\n"},
      {connection({"action", "--action", "start", "--kind", "ipv6"}),
       connection({"action", "--action", "stop", "--kind", "ipv6"}), "[güncelleme] çalışma (Ipv6, true)\n"},
  };
  for (const Request& r : requests) {
    const Outcome l = linux_cli(r.make);
    EXPECT_EQ(linux_cli(r.undo).code, 0) << r.undo[6];
    const Outcome w = windows_cli(r.make);
    EXPECT_EQ(w.code, 0) << w.out << w.err;
    EXPECT_EQ(w.code, l.code) << r.make[6];
    EXPECT_EQ(result_lines(w.out), result_lines(l.out)) << r.make[6];
    EXPECT_NE(w.out.find(r.state), std::string::npos) << w.out;
  }

  // The set's list, tested from here through the echo host by both programs.
  const stdfs::path list = dir_ / "proxyler.txt";
  stdfs::copy_file(stdfs::path(sb.root) / "3proxy" / "proxyler.txt", list, stdfs::copy_options::overwrite_existing);
  const Outcome lc = linux_cli({"check", "--list", list.string(), "--kind", "ipv6"});
  const Outcome wc = windows_cli({"check", "--list", windows_path(list), "--kind", "ipv6"});
  EXPECT_EQ(wc.code, lc.code);
  EXPECT_EQ(normalized(wc.out), normalized(lc.out));
  EXPECT_TRUE(wc.out.ends_with("toplam=20 çalışan=20 hatalı=0\n")) << wc.out << wc.err;

  EXPECT_EQ(linux_cli(uninstall).code, 0);
}

}  // namespace

// While a command runs quietly on the server, nerko.exe waits without using the processor: measured over
// half a minute, nerko.exe and the wineserver together, from their processor times in /proc. (A waiting
// process's time does not grow with the machine's load; a polling one's does, so the margin is wide.) It
// only sleeps on the server, like the test above, and runs beside the others with it.
TEST_F(WindowsCli, QuietCommandLeavesTheProcessorIdle) {
  const std::string command = "echo başladı; sleep 91; echo bitti";
  std::future<Outcome> run = std::async(std::launch::async, [&] {
    return windows_cli(connection({"cmd", "--cmd", command}));
  });
  // The session is up and quiet once the server runs the sleep; the bound only keeps a broken run from hanging.
  bool sleeping = false;
  for (int i = 0; i < 300 && !sleeping; ++i) {
    sleeping = sbx::server(sb, "pgrep -x -f 'sleep 91'").exit_code == 0;
    if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(sleeping) << run.get().out;
  const std::vector<int> program = wine_processes(prefix(), "nerko.exe");
  const std::vector<int> server = wine_processes(prefix(), "wineserver");
  ASSERT_EQ(program.size(), 1u);
  ASSERT_EQ(server.size(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  const long long c0 = cpu_ticks(program[0]) + cpu_ticks(server[0]);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const long long program_ticks = cpu_ticks(program[0]);
  const long long c1 = program_ticks + cpu_ticks(server[0]);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_GE(program_ticks, 0) << "nerko.exe ended during the measurement";
  // Still the same quiet command: the server's sleep has not ended.
  ASSERT_EQ(sbx::server(sb, "pgrep -x -f 'sleep 91'").exit_code, 0);
  const double share = static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  std::printf("nerko.exe + wineserver: %.2f %% of one processor over %.1f s\n", share * 100.0, wall);
  EXPECT_LT(share, 0.05);

  const Outcome win = run.get();
  EXPECT_EQ(win.code, 0) << win.out << win.err;
  EXPECT_TRUE(win.out.ends_with("\nbaşladı\nbitti\n\n=== SONUÇ: Ok(\"Çıkış kodu: 0\")\n")) << win.out;
}
