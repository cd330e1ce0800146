// The job model: table ids and trimming, the runner's mapping of results (cancel semantics, faults),
// reporting calls, the log bound, job updates and the cancel signal as an awaitable.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "remote/job.hpp"

namespace qj {
namespace {

using namespace std::chrono_literals;

// Each test gets its own context; the notifier given to make_ops_context counts repaints, and
// holding the receiver gives job updates a listener.
struct Fixture {
  asio::io_context io;
  std::atomic<int> repaints{0};
  OpsContext ops;
  UpdateReceiver updates;

  Fixture() {
    auto [o, rx] = make_ops_context(io.get_executor(), [this] { ++repaints; });
    ops = std::move(o);
    updates = std::move(rx);
  }

  // Copies the fields the tests compare while holding the table's mutex, so a snapshot is read
  // rather than a row other code may change.
  Job copy_of(uint64_t id) {
    std::lock_guard lock(ops.jobs->mu);
    Job* j = find_job(ops.jobs->jobs, id);
    EXPECT_NE(j, nullptr);
    Job c;
    c.status = j->status;
    c.stage = j->stage;
    c.log = j->log;
    c.progress = j->progress;
    c.finished = j->finished;
    c.id = j->id;
    return c;
  }

  std::vector<uint64_t> ids() {
    std::lock_guard lock(ops.jobs->mu);
    std::vector<uint64_t> out;
    for (const auto& j : ops.jobs->jobs) out.push_back(j.id);
    return out;
  }
};

TEST(JobTable, IdsAndTrimming) {
  Fixture f;
  // Ids start at 1 and grow by one per registration.
  EXPECT_EQ(register_job(f.ops, 1, "a").job_id, 1u);
  EXPECT_EQ(register_job(f.ops, 1, "b").job_id, 2u);

  // 60 finished jobs: one more start drops exactly the oldest.
  Fixture g;
  // With 60 finished jobs, the 61st registration removes id 1, leaving ids 2 to 61.
  for (int i = 0; i < 60; ++i) finish_job(register_job(g.ops, 1, "x"), JobStatus::ok("ok"));
  auto ctx = register_job(g.ops, 1, "new");
  auto ids = g.ids();
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ctx.job_id, 61u);

  // 60 running jobs: the table grows to 61; once they finish the next start trims back to 60.
  Fixture h;
  std::vector<JobContext> running;
  // Running jobs are not removed, so 61 of them give 61 rows.
  for (int i = 0; i < 61; ++i) running.push_back(register_job(h.ops, 1, "r"));
  EXPECT_EQ(h.ids().size(), 61u);
  for (auto& c : running) finish_job(c, JobStatus::failed("x"));
  // After all finish, this start makes 62 rows and trimming removes ids 1 and 2, leaving ids 3 to
  // 62.
  auto last = register_job(h.ops, 1, "n");
  ids = h.ids();
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids.front(), 3u);
  EXPECT_EQ(last.job_id, 62u) << "ids keep growing after trims";
}

TEST(JobTable, ReportingCalls) {
  Fixture f;
  auto ctx = register_job(f.ops, 4, "t");
  EXPECT_EQ(f.copy_of(ctx.job_id).stage, "Başlıyor");
  // set_stage sets progress even when it goes down: 0.7 then 0.3 leaves 0.3.
  set_stage(ctx, "Durum okunuyor", 0.7f);
  set_stage(ctx, "Bağlanılıyor", 0.3f);
  EXPECT_FLOAT_EQ(f.copy_of(ctx.job_id).progress, 0.3f);
  // set_progress only raises it: 0.8 then 0.2 leaves 0.8.
  set_progress(ctx, 0.8f);
  set_progress(ctx, 0.2f);
  EXPECT_FLOAT_EQ(f.copy_of(ctx.job_id).progress, 0.8f);
  int before = f.repaints;
  // Together the two calls give "satır\nx", and each runs the notifier once.
  log_line(ctx, "satır");
  append_log(ctx, "x");
  EXPECT_EQ(f.copy_of(ctx.job_id).log, "satır\nx");
  EXPECT_EQ(f.repaints, before + 2);

  finish_job(ctx, JobStatus::failed("ilk"));
  auto first = f.copy_of(ctx.job_id);
  // The second finish changes nothing: status, stage and finish time stay those of the first.
  finish_job(ctx, JobStatus::ok("ikinci"));
  auto second = f.copy_of(ctx.job_id);
  EXPECT_EQ(second.status, JobStatus::failed("ilk"));
  EXPECT_EQ(second.stage, "Başarısız");
  EXPECT_EQ(second.finished, first.finished);

  // A job that is gone changes nothing, but the notifier still runs.
  JobContext gone = ctx;
  gone.job_id = 999;
  before = f.repaints;
  log_line(gone, "x");
  EXPECT_EQ(f.repaints, before + 1);
}

TEST(JobTable, LogIsCutAtCharacterBoundaries) {
  Fixture f;
  auto ctx = register_job(f.ops, 1, "log");
  // 1,500,000 bytes stays whole; one more byte goes over and the log is cut to its last 1,000,000
  // bytes, ending with the new 'b'.
  append_log(ctx, std::string(1'500'000, 'a'));
  EXPECT_EQ(f.copy_of(ctx.job_id).log.size(), 1'500'000u);
  append_log(ctx, "b");
  auto log = f.copy_of(ctx.job_id).log;
  EXPECT_EQ(log.size(), 1'000'000u);
  EXPECT_EQ(log.back(), 'b');

  // The cut point falls inside "ş" (2 bytes): it moves to the next character.
  std::string s = std::string(499'999, 'a') + "ş" + std::string(999'999, 'c');
  ASSERT_EQ(s.size(), 1'500'000u);
  trim_job_log(s);
  EXPECT_EQ(s.size(), 1'500'000u);
  s += "d";
  trim_job_log(s);
  EXPECT_EQ(s.size(), 1'000'000u);
  // This is 1,500,001 bytes with ✗ at offsets 500,000 to 500,002; keeping the last 1,000,000 would
  // start at 500,001, inside ✗, so the start moves to 500,003 and 999,998 bytes of 'c' remain.
  std::string t = std::string(500'000, 'a') + "✗" + std::string(999'998, 'c');  // ✗ is 3 bytes
  trim_job_log(t);
  EXPECT_EQ(t.size(), 999'998u);
  EXPECT_EQ(t.front(), 'c');
}

// Runs one operation as a job to its end.
template <class Op>
Job run_to_end(Fixture& f, Op op, bool raise_first = false) {
  auto ctx = register_job(f.ops, 1, "op");
  uint64_t id = ctx.job_id;
  // Raising the signal before the run lets the cases below see a job already being cancelled.
  if (raise_first) cancel_job(ctx);
  asio::co_spawn(f.io, run_job(std::move(ctx), JobOp(std::move(op))), asio::detached);
  f.io.run();
  // restart lets the same context run again after run returned.
  f.io.restart();
  return f.copy_of(id);
}

TEST(RunJob, MapsResults) {
  {
    Fixture f;
    // A success ends Ok with progress 1.0 and stage "Tamamlandı", whatever stage and progress the
    // operation set.
    auto j = run_to_end(f, [](JobContext ctx) -> asio::awaitable<OpResult> {
      set_stage(ctx, "x", 0.4f);
      co_return "Durum güncellendi";
    });
    EXPECT_EQ(j.status, JobStatus::ok("Durum güncellendi"));
    EXPECT_FLOAT_EQ(j.progress, 1.0f);
    EXPECT_EQ(j.stage, "Tamamlandı");
    EXPECT_TRUE(j.finished.has_value());
  }
  {  // a raised signal answered with "İptal edildi": Cancelled, progress kept, no ✗ line
    Fixture f;
    auto j = run_to_end(
        f,
        [](JobContext ctx) -> asio::awaitable<OpResult> {
          set_progress(ctx, 0.5f);
          // The signal was raised before the run, so this wait ends at once and check_cancelled
          // returns the error.
          co_await ctx.cancel.raised();
          if (auto c = check_cancelled(ctx); !c) co_return std::unexpected(c.error());
          co_return "olmamalı";
        },
        true);
    EXPECT_EQ(j.status, JobStatus::cancelled());
    EXPECT_EQ(j.stage, "İptal edildi");
    EXPECT_FLOAT_EQ(j.progress, 0.5f);
    EXPECT_EQ(j.log.find("✗"), std::string::npos);
  }
  {  // the same message without a raised signal: Failed with the ✗ line
    Fixture f;
    auto j = run_to_end(f, [](JobContext) -> asio::awaitable<OpResult> {
      // Without a raised signal the cancel message alone gives Failed, and the log gets "\n✗ " and
      // the message.
      co_return std::unexpected(std::string("İptal edildi"));
    });
    EXPECT_EQ(j.status, JobStatus::failed("İptal edildi"));
    EXPECT_EQ(j.log, "\n✗ İptal edildi\n");
  }
  {  // a raised signal and a success: Ok
    Fixture f;
    auto j = run_to_end(
        f, [](JobContext) -> asio::awaitable<OpResult> { co_return "bitti"; }, true);
    EXPECT_EQ(j.status, JobStatus::ok("bitti"));
  }
  {  // a raised signal and another message: Failed
    Fixture f;
    auto j = run_to_end(
        f, [](JobContext) -> asio::awaitable<OpResult> { co_return std::unexpected(std::string("Bağlantı koptu")); },
        true);
    EXPECT_EQ(j.status, JobStatus::failed("Bağlantı koptu"));
  }
  {  // a fault inside the operation ends Failed and names it
    Fixture f;
    auto j = run_to_end(f, [](JobContext) -> asio::awaitable<OpResult> {
      // The runner turns the thrown exception into Failed with the exception's text in the status.
      throw std::runtime_error("bozuk yanıt");
      co_return "x";
    });
    ASSERT_EQ(j.status.kind, JobStatus::Kind::Failed);
    EXPECT_NE(j.status.text.find("bozuk yanıt"), std::string::npos) << j.status.text;
    EXPECT_NE(j.log.find("✗"), std::string::npos);
  }
}

TEST(RunJob, SignalHasNoReceiverAfterTheRun) {
  Fixture f;
  auto ctx = register_job(f.ops, 1, "op");
  uint64_t id = ctx.job_id;
  asio::co_spawn(f.io,
                 run_job(std::move(ctx), [](JobContext) -> asio::awaitable<OpResult> { co_return "ok"; }),
                 asio::detached);
  f.io.run();
  std::lock_guard lock(f.ops.jobs->mu);
  Job* j = find_job(f.ops.jobs->jobs, id);
  // Once run_job has ended nothing receives the signal, so a send reports false.
  EXPECT_FALSE(j->cancel.has_receivers());
  EXPECT_FALSE(j->cancel.send(true));
}

TEST(RunJob, CancelWakesAWaitingOperation) {
  using namespace asio::experimental::awaitable_operators;
  Fixture f;
  uint64_t id = start_job(f.ops, 1, "bekle", [](JobContext ctx) -> asio::awaitable<OpResult> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    auto r = co_await (ctx.cancel.changed() || t.async_wait(asio::use_awaitable));
    // Index 0 means the cancel signal changed before the 30 s timer fired.
    if (r.index() == 0) co_return std::unexpected(std::string(kCancelledMessage));
    co_return "zaman doldu";
  });
  // Cancels 20 ms in; the 5 s bound below shows the wait ended long before the timer.
  asio::steady_timer later(f.io, 20ms);
  later.async_wait([&](asio::error_code) { cancel_job_id(f.ops, id); });
  auto started = std::chrono::steady_clock::now();
  f.io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(f.copy_of(id).status, JobStatus::cancelled());
}

TEST(RunJob, TimerBeatsAnUnraisedSignal) {
  using namespace asio::experimental::awaitable_operators;
  Fixture f;
  uint64_t id = start_job(f.ops, 1, "bekle", [](JobContext ctx) -> asio::awaitable<OpResult> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (ctx.cancel.changed() || t.async_wait(asio::use_awaitable));
    // The signal is never raised, so the 10 ms timer wins with index 1.
    co_return r.index() == 1 ? "zaman doldu" : "iptal";
  });
  f.io.run();
  EXPECT_EQ(f.copy_of(id).status, JobStatus::ok("zaman doldu"));
}

TEST(JobUpdates, StampedAndDroppedWhenNobodyListens) {
  Fixture f;
  auto ctx = register_job(f.ops, 42, "u");
  JobUpdate u;
  u.server_id = 7;
  u.host_key = "SHA256:x";
  // send_job_update stamps the job's server id, 42 from register_job, over the 7 set here.
  send_job_update(ctx, u);
  send_job_update(ctx, JobUpdate{});
  auto got = f.updates.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server_id, 42u);
  EXPECT_EQ(got->host_key, "SHA256:x");
  auto empty_part = f.updates.try_recv();
  ASSERT_TRUE(empty_part);
  JobUpdate bare;
  bare.server_id = 42;
  // An empty update still arrives, carrying only the stamped server id.
  EXPECT_EQ(*empty_part, bare);
  EXPECT_EQ(f.updates.try_recv().error(), RecvError::Empty);

  // With the receiver replaced, a send is dropped but still runs the notifier once.
  f.updates = UpdateReceiver{};  // the window is gone
  int before = f.repaints;
  send_job_update(ctx, u);
  EXPECT_EQ(f.repaints, before + 1);

  auto [tx, rx] = make_update_channel();
  { UpdateSender drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(JobStatusDebug, Texts) {
  EXPECT_EQ(job_status_debug(JobStatus::running()), "Running");
  EXPECT_EQ(job_status_debug(JobStatus::cancelled()), "Cancelled");
  EXPECT_EQ(job_status_debug(JobStatus::ok("Durum güncellendi")), "Ok(\"Durum güncellendi\")");
  EXPECT_EQ(job_status_debug(JobStatus::failed("a\"b\\c\nd\r\t\x01✗")), "Failed(\"a\\\"b\\\\c\\nd\\r\\t\\u{1}✗\")");
}

}  // namespace
}  // namespace qj
