// What the command line cannot show: a terminal command cancelled from the console while it runs, and one
// that outlasts its time limit (shortened here): either way the command itself must end on the server; and
// one whose session is given up under it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "remote/job.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ssh.hpp"
#include "sandbox/sandbox.hpp"

namespace qj {
namespace {

// A copy of the job, taken under the table lock.
std::optional<Job> snapshot(const OpsContext& ops, uint64_t id) {
  std::lock_guard lock(ops.jobs->mu);
  Job* job = find_job(ops.jobs->jobs, id);
  if (job == nullptr) return std::nullopt;
  Job copy;
  copy.status = job->status;
  copy.stage = job->stage;
  copy.log = job->log;
  copy.progress = job->progress;
  return copy;
}

// Polls until `done` holds for the job or the bound passes; the bound only keeps a broken run from hanging.
template <class Pred>
std::optional<Job> wait_for(const OpsContext& ops, uint64_t id, Pred done) {
  for (int i = 0; i < 600; ++i) {
    std::optional<Job> job = snapshot(ops, id);
    if (job && done(*job)) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return snapshot(ops, id);
}

ConnectParams sandbox_conn(const testing::Sandbox& sb) {
  ConnectParams conn;
  conn.host = sb.host;
  conn.port = static_cast<uint16_t>(sb.port);
  conn.password = sb.password;
  conn.host_key = sb.hostkey;
  return conn;
}

// The server's processes whose command line contains `text` (the probe's own pipeline cannot match: its
// pattern puts the first letter in brackets).
std::string procs_on_server(const testing::Sandbox& sb, const std::string& text) {
  const std::string pattern = "[" + text.substr(0, 1) + "]" + text.substr(1);
  return testing::server(sb, "for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline 2>/dev/null | grep -q -- '" +
                                 pattern + "' && echo ${p#/proc/}; done; true")
      .out;
}

// The same, waited for until none is left or about ten seconds have passed: the KILL round after an
// ignored TERM comes two seconds later.
std::string left_on_server(const testing::Sandbox& sb, const std::string& text) {
  std::string left;
  for (int i = 0; i < 50; ++i) {
    left = procs_on_server(sb, text);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return left;
}

TEST(TerminalCommand, CancelEndsTheRunningCommand) {
  QJ_SANDBOX_OR_SKIP(sb);
  asio::thread_pool pool(2);
  auto [ops, updates] = make_ops_context(pool.get_executor(), [] {});

  // Besides the shell and its sleep: a child that ignores TERM, one that left for a session of its own, and
  // a daemon (double fork, own session, TERM ignored) that init has taken over. All of them go.
  const std::string command =
      "echo başladı; sh -c 'trap \"\" TERM; sleep 241' & setsid sleep 242 & "
      "setsid sh -c '(trap \"\" TERM; exec sleep 243) &'; sleep 240; echo bitmedi";
  const uint64_t id = start_job(ops, 1, "cmd", op_run_command, CommandRequest{sandbox_conn(sb), command});

  std::optional<Job> started = wait_for(ops, id, [](const Job& j) {
    return j.log.find("başladı\n") != std::string::npos || !j.status.is_running();
  });
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->status.is_running()) << started->log;
  EXPECT_EQ(started->stage, "Komut çalışıyor");

  cancel_job_id(ops, id);
  std::optional<Job> ended = wait_for(ops, id, [](const Job& j) { return !j.status.is_running(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, JobStatus::cancelled());
  EXPECT_EQ(ended->stage, "İptal edildi");
  EXPECT_FLOAT_EQ(ended->progress, 0.5f);
  EXPECT_EQ(ended->log, "Sunucuya bağlanılıyor: " + sb.host + ":" + std::to_string(sb.port) + " (root)\n$ " + command +
                            "\nbaşladı\n");
  // A pinned key that matches: nothing learned, nothing sent.
  EXPECT_FALSE(updates.try_recv().has_value());
  EXPECT_EQ(left_on_server(sb, "sleep 24"), "");

  pool.join();
}

TEST(TerminalCommand, TimeLimitEndsTheCommand) {
  QJ_SANDBOX_OR_SKIP(sb);
  asio::thread_pool pool(2);
  auto [ops, updates] = make_ops_context(pool.get_executor(), [] {});

  CommandRequest req{sandbox_conn(sb), "echo başladı; sleep 650 & sleep 651"};
  req.limit_secs = 2;
  const uint64_t id = start_job(ops, 1, "cmd", op_run_command, std::move(req));
  std::optional<Job> ended = wait_for(ops, id, [](const Job& j) { return !j.status.is_running(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, JobStatus::failed("Komut 10 dakikada bitmedi")) << ended->log;
  EXPECT_NE(ended->log.find("$ echo başladı; sleep 650 & sleep 651\nbaşladı\n"), std::string::npos) << ended->log;
  EXPECT_EQ(left_on_server(sb, "sleep 65"), "");

  // Another connection's command is not this job's to end, nor what it started in a session of its own.
  asio::thread_pool other_pool(1);
  auto [other, other_updates] = make_ops_context(other_pool.get_executor(), [] {});
  const uint64_t bystander =
      start_job(other, 1, "cmd", op_run_command,
                CommandRequest{sandbox_conn(sb), "setsid sleep 31 & echo hazır; sleep 30; echo sürdü"});
  ASSERT_TRUE(wait_for(other, bystander, [](const Job& j) { return j.log.find("hazır\n") != std::string::npos; }));
  CommandRequest short_one{sandbox_conn(sb), "setsid sleep 653 & sleep 652"};
  short_one.limit_secs = 1;
  const uint64_t limited = start_job(ops, 1, "cmd", op_run_command, std::move(short_one));
  ASSERT_TRUE(wait_for(ops, limited, [](const Job& j) { return !j.status.is_running(); }));
  EXPECT_EQ(left_on_server(sb, "sleep 65"), "");
  EXPECT_NE(procs_on_server(sb, "sleep 30"), "");
  EXPECT_NE(procs_on_server(sb, "sleep 31"), "");
  cancel_job_id(other, bystander);
  ASSERT_TRUE(wait_for(other, bystander, [](const Job& j) { return !j.status.is_running(); }));
  EXPECT_EQ(left_on_server(sb, "sleep 30"), "");
  EXPECT_EQ(left_on_server(sb, "sleep 31"), "");

  pool.join();
  other_pool.join();
}

// "Çıkış kodu: ?" is only for a server that closed the channel without a status: a session that this side
// gave up under a running command (here: its server process frozen, keep-alives unanswered) fails with
// the reason.
TEST(TerminalCommand, ASessionGivenUpFailsWithItsReason) {
  QJ_SANDBOX_OR_SKIP(sb);
  set_keepalive_interval_for_tests(std::chrono::seconds(1));
  struct Restore {
    ~Restore() { set_keepalive_interval_for_tests(std::chrono::seconds(15)); }
  } restore;
  asio::thread_pool pool(2);
  auto [ops, updates] = make_ops_context(pool.get_executor(), [] {});

  const ConnectParams conn = sandbox_conn(sb);
  const uint64_t id =
      start_job(ops, 1, "cmd", op_run_command, CommandRequest{conn, "printf 'pid:%s\\n' $PPID; sleep 60"});

  std::optional<Job> started = wait_for(
      ops, id, [](const Job& j) { return j.log.find("\npid:") != std::string::npos || !j.status.is_running(); });
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->status.is_running()) << started->log;
  // The output's line, not the logged command line.
  const std::size_t at = started->log.find("\npid:") + 5;
  const std::string pid = started->log.substr(at, started->log.find('\n', at) - at);
  // The server process is frozen, and later ended, from a session of its own.
  const uint64_t freeze = start_job(ops, 1, "freeze", op_run_command, CommandRequest{conn, "kill -STOP " + pid});
  std::optional<Job> frozen = wait_for(ops, freeze, [](const Job& j) { return !j.status.is_running(); });
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->status, JobStatus::ok("Çıkış kodu: 0")) << frozen->log;

  std::optional<Job> ended = wait_for(ops, id, [](const Job& j) { return !j.status.is_running(); });
  const uint64_t end =
      start_job(ops, 1, "end", op_run_command, CommandRequest{conn, "kill -CONT " + pid + "; kill " + pid});
  wait_for(ops, end, [](const Job& j) { return !j.status.is_running(); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, JobStatus::failed("Bağlantı koptu: Sunucu canlı tutma isteklerine yanıt vermedi"));
  pool.join();
}

}  // namespace
}  // namespace qj
