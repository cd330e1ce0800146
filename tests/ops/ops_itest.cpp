// What the command line cannot show: a terminal command cancelled from the console while it runs, and one
// whose session is given up under it.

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

TEST(TerminalCommand, CancelEndsTheRunningCommand) {
  QJ_SANDBOX_OR_SKIP(sb);
  asio::thread_pool pool(2);
  auto [ops, updates] = make_ops_context(pool.get_executor(), [] {});

  ConnectParams conn;
  conn.host = sb.host;
  conn.port = static_cast<uint16_t>(sb.port);
  conn.password = sb.password;
  conn.host_key = sb.hostkey;
  const uint64_t id = start_job(ops, 1, "cmd", op_run_command,
                                CommandRequest{conn, "echo başladı; sleep 120; echo bitmedi"});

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
  EXPECT_EQ(ended->log, "Sunucuya bağlanılıyor: " + sb.host + ":" + std::to_string(sb.port) +
                            " (root)\n$ echo başladı; sleep 120; echo bitmedi\nbaşladı\n");
  // A pinned key that matches: nothing learned, nothing sent.
  EXPECT_FALSE(updates.try_recv().has_value());

  pool.join();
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

  ConnectParams conn;
  conn.host = sb.host;
  conn.port = static_cast<uint16_t>(sb.port);
  conn.password = sb.password;
  conn.host_key = sb.hostkey;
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
