// What the command line cannot show: a terminal command cancelled from the console while it runs.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "remote/job.hpp"
#include "remote/ops/ops.hpp"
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

}  // namespace
}  // namespace qj
