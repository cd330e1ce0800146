#pragma once
// The test sandbox as seen from a GoogleTest integration test.
//
// tests/sandbox/sandbox.sh brings up a client, a managed server (real OpenSSH) and an IP-echo host in
// network namespaces and writes what a test needs to know into the file "env" of its state folder
// (QJ_SANDBOX_DIR, /tmp/qj-sandbox when unset). Integration tests run inside the client namespace
// (qj_integration_test in cmake/qj.cmake does that), so addresses in that file are reachable as they are.
//
//   TEST(Deploy, Works) {
//     QJ_SANDBOX_OR_SKIP(sb);                         // skips the test when there is no sandbox
//     auto r = qj::testing::server(sb, "ip -6 addr show dev eth0");   // runs inside the server
//     ASSERT_EQ(r.exit_code, 0) << r.err;
//     connect_to(sb.host, sb.port, "root", sb.password, sb.hostkey);
//   }
//
// or derive the fixture from qj::testing::SandboxTest and use the member `sb`.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qj::testing {

// The facts of one running sandbox, read from its env file.
struct Sandbox {
  std::map<std::string, std::string> env;  // every KEY=VALUE line, also those without a field below

  std::string dir;     // QJ_SANDBOX_DIR
  std::string script;  // QJ_SB_SCRIPT: the sandbox.sh that built it
  std::string profile; // QJ_SB_PROFILE when the file was read: default, no-ipv6 or onlink

  // SSH to the server.
  std::string host;  // QJ_SB_HOST (IPv4)
  int port = 22;     // QJ_SB_PORT
  std::string user;  // QJ_SB_USER ("root")
  std::string password;  // QJ_SB_PASSWORD, new for every run
  std::string key_ed25519, key_rsa;  // private key files (OpenSSH format), accepted for root
  std::string key_rsa_pem, key_rsa_pkcs8, key_rsa_ppk, key_ed25519_ppk;  // the same keys, other formats
  std::string key_ed25519_enc, key_passphrase;  // the ed25519 key encrypted with key_passphrase
  std::string hostkey;          // "SHA256:..." of the key sshd offers a default client (ed25519)
  std::string hostkey_ed25519, hostkey_rsa;
  std::string known_hosts;      // an OpenSSH known_hosts file for both sshd instances
  int kbdint_port = 0;          // second sshd: password auth off, keyboard-interactive on
  int refused_port = 0;         // on `host`: nothing listens, the connection is refused
  std::string filtered_host, filtered_host6;  // every packet to them is silently dropped
  int filtered_port = 0;

  // The server's addresses.
  std::string server_ipv4;                     // "public" IPv4 on server_if
  std::vector<std::string> server_ipv4_extra;  // more IPv4 addresses on server_if
  std::string server_ipv4_routed;              // an IPv4 range routed to the server
  std::string server_ipv6;                     // the server's own global IPv6 (inside the prefix)
  std::string server_if;                       // "eth0": holds the default routes
  std::string ipv6_prefix;                     // routed IPv6 prefix, "2001:db8:100::/48"
  std::string ipv6_prefix_addr;                // "2001:db8:100::"
  int ipv6_prefix_len = 0;                     // 48

  // The IP-echo host and the client.
  std::string echo_ipv4, echo_ipv6;
  std::string client_ipv4, client_ipv6;  // what the echo host answers to the client
  std::string ca, ca_bundle;             // test CA; system bundle plus test CA

  // Host folders behind the server's private folders.
  std::string root;        // the server's /root
  std::string spool_cron;  // the server's /var/spool/cron
  std::string server_tmp;  // the server's /tmp
  std::string server_log;  // sshd logs and the like

  std::string get(const std::string& key) const {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  }
};

inline std::string state_dir() {
  const char* d = std::getenv("QJ_SANDBOX_DIR");
  return d && *d ? std::string(d) : std::string("/tmp/qj-sandbox");
}

inline std::string env_file_path() { return state_dir() + "/env"; }

namespace detail {
inline int to_int(const std::string& s) {
  try {
    return s.empty() ? 0 : std::stoi(s);
  } catch (...) {
    return 0;
  }
}
inline std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
}  // namespace detail

// Reads the env file; on failure returns nothing and, when `why` is given, says why.
inline std::optional<Sandbox> load(std::string* why = nullptr) {
  const std::string path = env_file_path();
  std::ifstream in(path);
  if (!in) {
    if (why) *why = "no sandbox: " + path + " is missing (run tests/sandbox/sandbox.sh up as root)";
    return std::nullopt;
  }
  Sandbox s;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    s.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto g = [&](const char* k) { return s.get(k); };
  s.dir = g("QJ_SANDBOX_DIR");
  s.script = g("QJ_SB_SCRIPT");
  s.profile = g("QJ_SB_PROFILE");
  s.host = g("QJ_SB_HOST");
  s.port = detail::to_int(g("QJ_SB_PORT"));
  s.user = g("QJ_SB_USER");
  s.password = g("QJ_SB_PASSWORD");
  s.key_ed25519 = g("QJ_SB_KEY_ED25519");
  s.key_rsa = g("QJ_SB_KEY_RSA");
  s.key_rsa_pem = g("QJ_SB_KEY_RSA_PEM");
  s.key_rsa_pkcs8 = g("QJ_SB_KEY_RSA_PKCS8");
  s.key_rsa_ppk = g("QJ_SB_KEY_RSA_PPK");
  s.key_ed25519_ppk = g("QJ_SB_KEY_ED25519_PPK");
  s.key_ed25519_enc = g("QJ_SB_KEY_ED25519_ENC");
  s.key_passphrase = g("QJ_SB_KEY_PASSPHRASE");
  s.hostkey = g("QJ_SB_HOSTKEY");
  s.hostkey_ed25519 = g("QJ_SB_HOSTKEY_ED25519");
  s.hostkey_rsa = g("QJ_SB_HOSTKEY_RSA");
  s.known_hosts = g("QJ_SB_KNOWN_HOSTS");
  s.kbdint_port = detail::to_int(g("QJ_SB_KBDINT_PORT"));
  s.refused_port = detail::to_int(g("QJ_SB_REFUSED_PORT"));
  s.filtered_host = g("QJ_SB_FILTERED_HOST");
  s.filtered_host6 = g("QJ_SB_FILTERED_HOST6");
  s.filtered_port = detail::to_int(g("QJ_SB_FILTERED_PORT"));
  s.server_ipv4 = g("QJ_SB_SERVER_IPV4");
  s.server_ipv4_extra = detail::split_commas(g("QJ_SB_SERVER_IPV4_EXTRA"));
  s.server_ipv4_routed = g("QJ_SB_SERVER_IPV4_ROUTED");
  s.server_ipv6 = g("QJ_SB_SERVER_IPV6");
  s.server_if = g("QJ_SB_SERVER_IF");
  s.ipv6_prefix = g("QJ_SB_IPV6_PREFIX");
  s.ipv6_prefix_addr = g("QJ_SB_IPV6_PREFIX_ADDR");
  s.ipv6_prefix_len = detail::to_int(g("QJ_SB_IPV6_PREFIX_LEN"));
  s.echo_ipv4 = g("QJ_SB_ECHO_IPV4");
  s.echo_ipv6 = g("QJ_SB_ECHO_IPV6");
  s.client_ipv4 = g("QJ_SB_CLIENT_IPV4");
  s.client_ipv6 = g("QJ_SB_CLIENT_IPV6");
  s.ca = g("QJ_SB_CA");
  s.ca_bundle = g("QJ_SB_CA_BUNDLE");
  s.root = g("QJ_SB_ROOT");
  s.spool_cron = g("QJ_SB_SPOOL_CRON");
  s.server_tmp = g("QJ_SB_SERVER_TMP");
  s.server_log = g("QJ_SB_SERVER_LOG");
  if (s.host.empty() || s.password.empty() || s.script.empty()) {
    if (why) *why = "no sandbox: " + path + " is incomplete";
    return std::nullopt;
  }
  return s;
}

// Quotes one word for /bin/sh.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct CommandResult {
  int exit_code = -1;  // the exit status; 128+N after signal N; -1 when it could not start or timed out
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv (PATH is searched) with `input` on its standard input, collecting both outputs. After
// `timeout` the whole process group is killed: a hung command never hangs the test.
inline CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(120)) {
  CommandResult r;
  if (argv.empty()) return r;
  // A command that exits without reading all of `input` must not kill the test with SIGPIPE.
  struct sigaction old_pipe {};
  if (sigaction(SIGPIPE, nullptr, &old_pipe) == 0 && old_pipe.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return r;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    return r;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) close(fd);
    return r;
  }
  setpgid(pid, pid);
  int in_fd = in_pipe[1];
  size_t written = 0;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int open_outputs = 2;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  while (open_outputs > 0 || in_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int rc = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n && rc > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        if (fds[i].fd == out_fd) {
          close(out_fd);
          out_fd = -1;
        } else {
          close(err_fd);
          err_fd = -1;
        }
        --open_outputs;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  if (r.timed_out) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (r.timed_out)
    r.exit_code = -1;
  else if (WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.exit_code = 128 + WTERMSIG(status);
  return r;
}

// Runs a shell command line here, in the client namespace.
inline CommandResult shell(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return run_command({"/bin/bash", "-c", command}, {}, timeout);
}

// Runs a shell command line inside the server (its mount, PID, UTS and network namespaces, as root, in
// /root): for preparing and inspecting the server around a test, not for what the program itself does
// over SSH.
inline CommandResult server(const Sandbox& sb, const std::string& command, const std::string& input = {},
                            std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return run_command({sb.script, "server", "/bin/bash", "-c", command}, input, timeout);
}

// Runs a shell command line in the echo host's network namespace.
inline CommandResult echo_host(const Sandbox& sb, const std::string& command,
                               std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return run_command({sb.script, "echo", "/bin/bash", "-c", command}, {}, timeout);
}

// Switches the server's IPv6 profile on the live sandbox: "default" (prefix routed to the server),
// "onlink" (prefix on the link) or "no-ipv6". Tests that switch put "default" back (ProfileGuard).
inline bool set_profile(const Sandbox& sb, const std::string& profile) {
  auto r = run_command({sb.script, "profile", profile}, {}, std::chrono::seconds(60));
  if (r.exit_code != 0) std::fprintf(stderr, "sandbox profile %s failed: %s\n", profile.c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// Restarts the server as after a reboot: every server process ends, its network starts afresh (added
// addresses, routes, firewall rules and sysctl settings are gone) and /tmp is emptied, while /root, /etc and
// the cron spool stay; then sshd and cron start again and cron runs root's @reboot lines.
inline bool reboot(const Sandbox& sb) {
  auto r = run_command({sb.script, "reboot"}, {}, std::chrono::seconds(120));
  if (r.exit_code != 0) std::fprintf(stderr, "sandbox reboot failed: %s\n", r.err.c_str());
  return r.exit_code == 0;
}

class ProfileGuard {
 public:
  ProfileGuard(const Sandbox& sb, const std::string& profile) : sb_(sb), ok_(set_profile(sb, profile)) {}
  ~ProfileGuard() { set_profile(sb_, "default"); }
  ProfileGuard(const ProfileGuard&) = delete;
  ProfileGuard& operator=(const ProfileGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  const Sandbox& sb_;
  bool ok_;
};

// A GoogleTest fixture whose tests are skipped when no sandbox is up.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto s = load(&why);
    if (!s) GTEST_SKIP() << why;
    sb = *s;
  }
  Sandbox sb;
};

}  // namespace qj::testing

// In a test body: declares `const qj::testing::Sandbox& NAME`, or skips the test when there is no sandbox.
#define QJ_SANDBOX_OR_SKIP(NAME)                                    \
  std::string NAME##_why_missing;                                   \
  auto NAME##_loaded = ::qj::testing::load(&NAME##_why_missing);    \
  if (!NAME##_loaded) GTEST_SKIP() << NAME##_why_missing;           \
  const ::qj::testing::Sandbox& NAME = *NAME##_loaded
