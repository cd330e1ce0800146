// The server commands run here, against stand-in daemons in a folder of the test's own (a command takes
// the set's folder as its argument): the argument quoting, the process rule and the stop that the
// installers share with the program, and the service action's start. The stand-in daemon is a copy of perl
// named 3proxy, so its comm is "3proxy" as the real one's; the configuration it is started with is a perl
// program. Each case runs under sh (dash on Debian, as root's shell may be) and, where it matters, bash.

#include "remote/server_shell.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qj {
namespace {

namespace fs = std::filesystem;

// Runs `script` under `shell`; everything it printed (standard error joined in).
std::string run(const std::string& shell, const std::string& script) {
  const fs::path file = fs::temp_directory_path() / ("qj-shell-" + std::to_string(::getpid()) + ".sh");
  std::ofstream(file, std::ios::binary) << script << '\n';
  std::string out;
  if (FILE* p = popen((shell + " '" + file.string() + "' 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  fs::remove(file);
  return out;
}

// The process exists and has not ended (one that ended stays a zombie until some parent reaps it).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(") ");
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.insert(text.substr(at, nl - at));
  return out;
}

TEST(ShellCommand, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"a b", "it's", "$HOME `x` \\", "", "x\ny", "-n"};
  const std::string cmd =
      shell_command("printf '<%s>' \"$@\"; echo \" $#\"", {args[0], args[1], args[2], args[3], args[4], args[5]});
  for (const char* shell : {"sh", "bash"}) {
    EXPECT_EQ(run(shell, cmd), "<a b><it's><$HOME `x` \\><><x\ny><-n> 6\n") << shell;
  }
  EXPECT_EQ(shell_command("echo hi"), "echo hi");
}

class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("sh", "command -v perl").empty()) GTEST_SKIP() << "perl is not installed";
    root_ = fs::temp_directory_path() / ("qj-service-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"a/bin", "b/bin", "x"}) fs::create_directories(root_ / d);
    perl_ = run("sh", "command -v perl");
    perl_.pop_back();
    for (const char* d : {"a/bin/3proxy", "b/bin/3proxy", "x/3proxy"}) fs::copy_file(perl_, root_ / d);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // A daemon that the start action left running is stopped by pid.
    if (!root_.empty()) {
      std::ifstream pid(root_ / "a/3proxy.pid");
      if (long p = 0; pid >> p && p > 1) ::kill(static_cast<pid_t>(p), SIGKILL);
      fs::remove_all(root_);
    }
  }

  // A stand-in daemon that is our child: `exe` runs the perl program `code` with the extra arguments.
  pid_t spawn(const fs::path& exe, const std::string& code, const std::vector<std::string>& extra = {}) {
    const pid_t p = ::fork();
    if (p == 0) {
      std::vector<std::string> a = {exe.string(), "-e", code};
      a.insert(a.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    children_.push_back(p);
    // Until it has exec'd, the child is still a copy of this test and not yet the stand-in.
    std::error_code ec;
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) != exe; ++i) ::usleep(10000);
    return p;
  }

  // Reaps a child that must have ended; the signal that ended it, or 0 while it still runs.
  int ended_by(pid_t p) {
    int st = 0;
    if (::waitpid(p, &st, WNOHANG) != p) return 0;
    std::erase(children_, p);
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }

  std::string dir(const char* name) const { return (root_ / name).string(); }
  // The process rule and the stop as the service command carries them (shared/proc.sh comes first in it).
  static std::string proc_sh() {
    return std::string(server_shell::service.substr(0, server_shell::service.find("\nqj_list() {")));
  }

  fs::path root_;
  std::string perl_;
  std::vector<pid_t> children_;
};

// A process of the set is one named 3proxy whose executable is the set's bin/3proxy or whose command line
// names the set's 3proxy.cfg; the other set's daemon is not one, and a stop leaves it running.
TEST_F(ServiceCommand, ProcessRuleAndStop) {
  for (const char* shell : {"sh", "bash"}) {
    const pid_t own = spawn(root_ / "a/bin/3proxy", "sleep 600");
    const pid_t by_config = spawn(root_ / "x/3proxy", "sleep 600", {dir("a") + "/3proxy.cfg"});
    const pid_t other = spawn(root_ / "b/bin/3proxy", "sleep 600", {dir("b") + "/3proxy.cfg"});
    std::ofstream(root_ / "a/3proxy.pid") << own << "\n";

    EXPECT_EQ(lines_of(run(shell, shell_command(proc_sh() + "\nqj_pids \"$1\"", {dir("a")}))),
              (std::set<std::string>{std::to_string(own), std::to_string(by_config)}))
        << shell;
    EXPECT_EQ(run(shell, shell_command(server_shell::service, {"refresh", dir("a")})), "QJ_STATE:running\nQJ_ACT_OK\n")
        << shell;

    EXPECT_EQ(run(shell, shell_command(server_shell::service, {"stop", dir("a")})), "QJ_STATE:stopped\nQJ_ACT_OK\n")
        << shell;
    EXPECT_EQ(ended_by(own), SIGTERM) << shell;
    EXPECT_EQ(ended_by(by_config), SIGTERM) << shell;
    EXPECT_EQ(ended_by(other), 0) << shell;
    EXPECT_FALSE(fs::exists(root_ / "a/3proxy.pid")) << shell;
    EXPECT_EQ(run(shell, shell_command(server_shell::service, {"refresh", dir("b")})), "QJ_STATE:running\nQJ_ACT_OK\n")
        << shell;
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    std::erase(children_, other);
  }
}

// A daemon that does not end on TERM within the bound is killed.
TEST_F(ServiceCommand, StopKillsWhatOutlivesTerm) {
  const pid_t stubborn = spawn(root_ / "a/bin/3proxy", "$SIG{TERM} = 'IGNORE'; sleep 600");
  EXPECT_EQ(run("sh", shell_command(server_shell::service, {"stop", dir("a")})), "QJ_STATE:stopped\nQJ_ACT_OK\n");
  EXPECT_EQ(ended_by(stubborn), SIGKILL);
}

// The start asks the set's engine (rotat.sh restore) to put back what the set lost, runs bin/3proxy with
// the configuration, records the id and reports running; when nothing runs afterwards, the reason. A stop
// made by hand (.stopped) goes only with a start that leaves the set running. The stand-in
// "configuration" is the perl program the daemon runs.
TEST_F(ServiceCommand, StartAndItsFailures) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no configuration file
    std::string out;
  };
  const std::string a = dir("a");
  const Case cases[] = {
      {"no configuration", nullptr,
       "QJ_START_FAIL:yapılandırma dosyası " + a + "/3proxy.cfg yok\nQJ_STATE:stopped\nQJ_ACT_OK\n"},
      {"refused configuration", "print STDERR \"satır 3: bilinmeyen komut\\n\"; exit 1;",
       "QJ_START_FAIL:3proxy başladıktan sonra çalışmıyor (satır 3: bilinmeyen komut)\nQJ_STATE:stopped\nQJ_ACT_OK\n"},
      {"daemon", "exit 0 if fork; close STDOUT; close STDERR; sleep 600;", "QJ_STATE:running\nQJ_ACT_OK\n"},
  };
  {
    std::ofstream(root_ / "a/rotat.sh") << "#!/bin/sh\necho \"$*\" >>" << a << "/engine-calls\n";
    fs::permissions(root_ / "a/rotat.sh", fs::perms::owner_all);
    std::ofstream(root_ / "a/.stopped") << "boot id\n";
  }
  for (const Case& c : cases) {
    fs::remove(root_ / "a/3proxy.cfg");
    if (c.config) std::ofstream(root_ / "a/3proxy.cfg") << c.config << "\n";
    EXPECT_EQ(run("sh", shell_command(server_shell::service, {"start", a})), c.out) << c.name;
    EXPECT_EQ(fs::exists(root_ / "a/.stopped"), c.out.find("QJ_STATE:stopped") != std::string::npos) << c.name;
  }
  {
    std::ifstream calls(root_ / "a/engine-calls");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(calls), {}), "restore\nrestore\nrestore\n");
  }
  std::ifstream pid_file(root_ / "a/3proxy.pid");
  long pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), root_ / "a/bin/3proxy");
  // A second start starts nothing; the stop ends the one that runs.
  EXPECT_EQ(run("sh", shell_command(server_shell::service, {"start", a})), "QJ_STATE:running\nQJ_ACT_OK\n");
  EXPECT_EQ(run("sh", shell_command(server_shell::service, {"stop", a})), "QJ_STATE:stopped\nQJ_ACT_OK\n");
  EXPECT_FALSE(running(static_cast<pid_t>(pid)));
}

}  // namespace
}  // namespace qj
