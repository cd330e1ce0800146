// Throughput and memory of the proxy tester, on loopback only.
//
// Run part: a child process serves N stand-in HTTP (or SOCKS5) proxies, each on its own 127.0.1.x address
// and port, each answering after an injected latency; the parent tests all of them with check_all at the
// given concurrency on a 4-thread io_context, as the program does. The ideal wall time is
// N * latency / concurrency; the figure to watch is the ratio to it, and the tester's peak memory.
// The latency is injected once per connection, before the answer to the request: the SOCKS5 handshake
// (greeting, CONNECT) goes over loopback without it. So the ideal is the same for both protocols and what
// SOCKS5 costs on top is the tester's own work for its two extra exchanges, not network time; through a
// real proxy each of those exchanges costs one more round trip.
// Parse part: parse_proxy_lines and build_check_rows over a generated list of many lines.
//
//   checker_bench [--proxies 10000] [--latency-ms 50] [--concurrency 500] [--lines 1000000] [--proto socks5]

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "checker/fake_servers.hpp"
#include "checker/run.hpp"

namespace {

using namespace std::chrono;
using namespace qj::testing;

struct Options {
  int proxies = 10000;
  int latency_ms = 50;
  uint64_t concurrency = 500;
  size_t lines = 1000000;
  bool socks5 = false;
};

long rss_kb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system CPU time of this process, all threads.
std::pair<double, double> cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child: start the proxies, tell the parent their lines through the pipe, serve until killed.
[[noreturn]] void serve_proxies(const Options& o, int out_fd) {
  // One loop per thread, the proxies dealt to them in turn: a loop shared by several threads hands every
  // ready socket from one thread to another, which would put that cost on the stand-ins' side of the
  // figure (a real proxy set is tens of thousands of processes' worth of sockets on another machine).
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<Loop>(1));
  const auto answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n127.0.0.1\n");
  Script script;
  if (o.socks5)
    script = {read_greeting(), write(bytes({5, 0})), read_connect(), write(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})),
              read_head(), delay(milliseconds(o.latency_ms)), write(answer)};
  else
    script = {read_head(), delay(milliseconds(o.latency_ms)), write(answer)};
  std::string list;
  for (int i = 0; i < o.proxies; ++i) {
    // 40 proxies per address, spread over 127.0.1.1 and up.
    const int host = i / 40;
    const std::string address = "127.0." + std::to_string(1 + host / 250) + "." + std::to_string(1 + host % 250);
    auto& proxy = loops[static_cast<size_t>(i) % loops.size()]->serve(script, 0, address);
    list += address + ":" + std::to_string(proxy.port()) + "\n";
  }
  list += "END\n";
  for (size_t done = 0; done < list.size();) {
    const ssize_t n = ::write(out_fd, list.data() + done, list.size() - done);
    if (n <= 0) std::_Exit(2);
    done += static_cast<size_t>(n);
  }
  for (;;) pause();
}

std::vector<std::string> read_lines(int fd) {
  std::string text;
  char buf[65536];
  while (!text.ends_with("END\n")) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line != "END") lines.push_back(std::move(line));
  }
  return lines;
}

void bench_run(const Options& o) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    serve_proxies(o, fds[1]);
  }
  close(fds[1]);
  const auto lines = read_lines(fds[0]);
  close(fds[0]);
  if (lines.size() != static_cast<size_t>(o.proxies)) {
    std::cerr << "proxies did not start (" << lines.size() << ")\n";
    kill(child, SIGKILL);
    std::exit(1);
  }

  const long rss_before = rss_kb();
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  // As in the program: the run waits on the runtime's threads (named like them, and told apart from the
  // stand-ins' in a profile) and its probes run on the probe threads ("qj-probe").
  qj::ProbeThreads probes;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      pthread_setname_np(pthread_self(), "qj-is");
      context.run();
    });

  auto state = std::make_shared<qj::CheckState>();
  const auto cpu_before = cpu_seconds();
  const auto start = steady_clock::now();
  asio::co_spawn(context,
                 qj::check_all(probes, lines, state, o.concurrency, 10, true, o.socks5, {},
                               qj::EchoService{"127.0.0.1", 80}),
                 asio::use_future)
      .get();
  const double wall = duration<double>(steady_clock::now() - start).count();
  const long peak = peak_rss_kb();
  const auto cpu_after = cpu_seconds();
  const double cpu_user = cpu_after.first - cpu_before.first, cpu_system = cpu_after.second - cpu_before.second;

  probes.stop();
  work.reset();
  for (auto& t : threads) t.join();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  rusage served{};
  getrusage(RUSAGE_CHILDREN, &served);
  const double server_cpu = static_cast<double>(served.ru_utime.tv_sec + served.ru_stime.tv_sec) +
                            static_cast<double>(served.ru_utime.tv_usec + served.ru_stime.tv_usec) / 1e6;

  const auto summary = qj::summarize_results(state->rows);
  const double ideal = o.proxies * (o.latency_ms / 1000.0) / static_cast<double>(qj::check_permits(o.concurrency));
  std::printf("run: %d %s proxies, latency %d ms, concurrency %llu\n", o.proxies, o.socks5 ? "SOCKS5" : "HTTP",
              o.latency_ms, static_cast<unsigned long long>(o.concurrency));
  std::printf("  rows: tested %llu, working %llu, failed %llu\n", static_cast<unsigned long long>(summary.tested),
              static_cast<unsigned long long>(summary.working), static_cast<unsigned long long>(summary.failed));
  for (const auto& row : state->rows)
    if (!row.ok) {
      std::printf("  first failure: %s %s\n", row.label.c_str(), row.error.c_str());
      break;
    }
  // Where the time goes: inside the probes (latency as measured by check_one) or between them.
  std::vector<double> ms;
  for (const auto& row : state->rows)
    if (row.ms) ms.push_back(static_cast<double>(*row.ms));
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    double sum = 0;
    for (const double m : ms) sum += m;
    std::printf("  probe latency: mean %.1f ms, median %.0f ms, p99 %.0f ms, max %.0f ms\n", sum / ms.size(),
                ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  }
  std::printf("  wall %.3f s, ideal %.3f s, ratio %.3f (goal <= 1.2)\n", wall, ideal, wall / ideal);
  std::printf("  tester CPU time: user %.3f s, system %.3f s (all threads)\n", cpu_user, cpu_system);
  std::printf("  stand-in proxies' CPU time %.3f s (start-up included)\n", server_cpu);
  std::printf("  tester memory: peak RSS %.1f MB (before the run %.1f MB) (goal < 100 MB)\n", peak / 1024.0,
              rss_before / 1024.0);
}

void bench_parse(const Options& o) {
  std::vector<std::string> lines;
  lines.reserve(o.lines);
  for (size_t i = 0; i < o.lines; ++i) {
    const std::string host = std::to_string(10 + i % 200) + "." + std::to_string(i / 65536 % 256) + "." +
                             std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    switch (i % 4) {
      case 0: lines.push_back(host + ":" + std::to_string(10000 + i % 50000) + ":user" + std::to_string(i) + ":pw"); break;
      case 1: lines.push_back("[2001:db8::" + std::to_string(i % 9999) + "]:8080:u:p"); break;
      case 2: lines.push_back("socks5://u" + std::to_string(i) + ":p@" + host + ":1080"); break;
      default: lines.push_back(host + ":3128"); break;
    }
  }
  const auto start = steady_clock::now();
  const auto parsed = qj::parse_proxy_lines(lines);
  const double parse_s = duration<double>(steady_clock::now() - start).count();
  const auto rows_start = steady_clock::now();
  const auto rows = qj::build_check_rows(lines, parsed);
  const double rows_s = duration<double>(steady_clock::now() - rows_start).count();
  size_t readable = 0;
  for (const auto& p : parsed) readable += p.has_value();
  std::printf("parse: %zu lines (%zu readable) in %.3f s = %.2f M lines/s; rows built in %.3f s\n", lines.size(),
              readable, parse_s, static_cast<double>(lines.size()) / parse_s / 1e6, rows_s);
  (void)rows;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string word = argv[i], value = argv[i + 1];
    if (word == "--proxies") o.proxies = std::stoi(value);
    if (word == "--latency-ms") o.latency_ms = std::stoi(value);
    if (word == "--concurrency") o.concurrency = std::stoull(value);
    if (word == "--lines") o.lines = std::stoull(value);
    if (word == "--proto") o.socks5 = value == "socks5";
  }
  bench_run(o);
  bench_parse(o);
  return 0;
}
