// Wall time of one whole remote step (connect, log in with a key, run one command, disconnect) against the
// sandbox server, ours side by side with OpenSSH's ssh client doing the same, interleaved in one run so that
// both see the same machine load. Prints the medians and their ratio (ours / OpenSSH; goal: at most 1).
//
// With QJ_BENCH_NERKO (the Linux program) and QJ_BENCH_NERKO_EXE with QJ_BENCH_WINE (the Windows program
// and wine), each round also runs the same step as a whole command-line run ("--cli cmd") of each
// program: process start included, and for the Windows program wine's start as well.
//
// Run inside the sandbox: bench/ssh/run.sh [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/exec.hpp"
#include "remote/itest_support.hpp"
#include "remote/ssh.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Phases {
  std::vector<double> connect, exec, close;
};

double ms_since(Clock::time_point& t) {
  auto now = Clock::now();
  double d = std::chrono::duration<double, std::milli>(now - t).count();
  t = now;
  return d;
}

asio::awaitable<bool> one_round(qj::ConnectParams p, Phases& ph) {
  auto t = Clock::now();
  auto s = co_await qj::ssh_connect(std::move(p));
  ph.connect.push_back(ms_since(t));
  if (!s) {
    std::fprintf(stderr, "bağlantı: %s\n", s.error().c_str());
    co_return false;
  }
  auto out = co_await qj::exec_with_timeout(*s, "echo ok", 30);
  ph.exec.push_back(ms_since(t));
  bool ok = out && *out == "ok\n";
  co_await qj::ssh_disconnect(std::move(*s));
  ph.close.push_back(ms_since(t));
  co_return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qj::testing;
  if (env("QJ_SB_HOST").empty()) {
    std::fprintf(stderr, "sandbox yok: bench/ssh/run.sh ile çalıştırın\n");
    return 77;
  }
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string key_file = env("QJ_SB_KEY_ED25519");
  qj::ConnectParams params = sandbox_key_params(read_file(key_file));
  params.host_key = env("QJ_SB_HOSTKEY");
  const std::string ssh_cmd = "ssh -F /dev/null -q -i " + key_file +
                              " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                              " -o IdentitiesOnly=yes -p " + env("QJ_SB_PORT") + " " + params.user + "@" +
                              params.host + " 'echo ok' >/dev/null";

  // The command-line runs, as shell commands (empty when not asked for).
  auto quote = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string cli_args = " --cli cmd --cmd 'echo ok' --host " + params.host + " --port " + env("QJ_SB_PORT") +
                               " --hostkey " + quote(params.host_key);
  std::string linux_cli, windows_cli;
  if (!env("QJ_BENCH_NERKO").empty())
    linux_cli = quote(env("QJ_BENCH_NERKO")) + cli_args + " --keyfile " + quote(key_file) + " >/dev/null 2>&1";
  if (!env("QJ_BENCH_NERKO_EXE").empty() && !env("QJ_BENCH_WINE").empty()) {
    // Wine's helpers inherit its output handles: a file, never the caller's pipe.
    std::string win_key = "Z:" + key_file;
    for (char& c : win_key)
      if (c == '/') c = '\\';
    windows_cli = quote(env("QJ_BENCH_WINE")) + " " + quote(env("QJ_BENCH_NERKO_EXE")) + cli_args + " --keyfile " +
                  quote(win_key) + " >/dev/null 2>&1 </dev/null";
  }
  auto timed_system = [](const std::string& cmd, std::vector<double>& into, bool keep) {
    auto t = Clock::now();
    int rc = std::system(cmd.c_str());
    if (keep) into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    return rc;
  };

  asio::thread_pool pool(4);
  std::vector<double> ours, openssh, linux_runs, windows_runs;
  Phases phases;
  for (int i = 0; i < rounds + 1; ++i) {  // the first round of each only warms up
    auto t0 = Clock::now();
    bool ok = run_on(pool, one_round(params, phases));
    auto t1 = Clock::now();
    int rc = std::system(ssh_cmd.c_str());
    auto t2 = Clock::now();
    if (!ok || rc != 0) {
      std::fprintf(stderr, "tur %d başarısız (bizim: %s, ssh: %d)\n", i, ok ? "tamam" : "hata", rc);
      return 1;
    }
    if (!linux_cli.empty() && timed_system(linux_cli, linux_runs, i > 0) != 0) {
      std::fprintf(stderr, "tur %d: nerko --cli başarısız\n", i);
      return 1;
    }
    if (!windows_cli.empty() && timed_system(windows_cli, windows_runs, i > 0) != 0) {
      std::fprintf(stderr, "tur %d: nerko.exe --cli (wine) başarısız\n", i);
      return 1;
    }
    if (i == 0) continue;
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    openssh.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  pool.join();
  double a = median(ours), b = median(openssh);
  std::printf("tur: %d\nqj (libssh) bağlan+komut+kapat medyan: %.1f ms\nOpenSSH ssh medyan: %.1f ms\noran (qj/ssh): %.2f\n",
              rounds, a, b, b > 0 ? a / b : 0.0);
  std::printf("qj aşamaları (medyan): bağlan+giriş %.1f ms, komut %.1f ms, kapat %.1f ms\n", median(phases.connect),
              median(phases.exec), median(phases.close));
  if (!linux_runs.empty())
    std::printf("nerko --cli cmd (Linux, süreç başlatma dahil) medyan: %.1f ms\n", median(linux_runs));
  if (!windows_runs.empty())
    std::printf("nerko.exe --cli cmd (wine altında, wine ve süreç başlatma dahil) medyan: %.1f ms\n",
                median(windows_runs));
  return 0;
}
