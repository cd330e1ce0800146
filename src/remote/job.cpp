#include "remote/job.hpp"

#include "text/quote.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>

namespace qj {

Job* find_job(std::vector<Job>& jobs, uint64_t id) {
  for (auto& j : jobs)
    if (j.id == id) return &j;
  return nullptr;
}

// ---- channel ----

UpdateSender::UpdateSender(std::shared_ptr<detail::UpdateChannelState> s) : state_(std::move(s)) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
}
UpdateSender::UpdateSender(const UpdateSender& o) : UpdateSender(o.state_) {}
UpdateSender::UpdateSender(UpdateSender&& o) noexcept : state_(std::move(o.state_)) {}
UpdateSender& UpdateSender::operator=(UpdateSender o) noexcept {
  std::swap(state_, o.state_);
  return *this;
}
UpdateSender::~UpdateSender() {
  if (state_) {
    std::lock_guard lock(state_->mu);
    --state_->senders;
  }
}

bool UpdateSender::send(JobUpdate update) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(std::move(update));
  return true;
}

UpdateReceiver::UpdateReceiver(std::shared_ptr<detail::UpdateChannelState> s) : state_(std::move(s)) {}

UpdateReceiver& UpdateReceiver::operator=(UpdateReceiver&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

UpdateReceiver::~UpdateReceiver() { close(); }

void UpdateReceiver::close() {
  if (!state_) return;
  std::deque<JobUpdate> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

std::expected<JobUpdate, RecvError> UpdateReceiver::try_recv() {
  if (!state_) return std::unexpected(RecvError::Disconnected);
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty())
    return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  JobUpdate u = std::move(state_->queue.front());
  state_->queue.pop_front();
  return u;
}

std::pair<UpdateSender, UpdateReceiver> make_update_channel() {
  auto state = std::make_shared<detail::UpdateChannelState>();
  return {UpdateSender(state), UpdateReceiver(state)};
}

std::pair<OpsContext, UpdateReceiver> make_ops_context(asio::any_io_executor executor,
                                                       std::function<void()> repaint) {
  auto [tx, rx] = make_update_channel();
  OpsContext ops{std::move(executor), std::move(tx), std::make_shared<JobTable>(), std::move(repaint)};
  return {std::move(ops), std::move(rx)};
}

JobContext clone_job_context(const JobContext& ctx) { return ctx; }

// ---- start and run ----

namespace {

void notify(const OpsContext& ops) {
  if (ops.repaint) ops.repaint();
}

// Runs `fn` on the job under the table lock (when the job is still there), then calls the notifier.
template <class Fn>
void with_job(const JobContext& ctx, Fn&& fn) {
  if (ctx.ops.jobs) {
    std::lock_guard lock(ctx.ops.jobs->mu);
    if (Job* job = find_job(ctx.ops.jobs->jobs, ctx.job_id)) fn(*job);
  }
  notify(ctx.ops);
}

}  // namespace

JobContext register_job(const OpsContext& ops, uint64_t server_id, std::string title) {
  auto [signal_tx, signal_rx] = make_watch(false);
  uint64_t id = 0;
  {
    std::lock_guard lock(ops.jobs->mu);
    auto& jobs = ops.jobs->jobs;
    uint64_t largest = 0;
    for (const auto& j : jobs) largest = std::max(largest, j.id);
    id = largest + 1;
    bool trim = jobs.size() >= kJobTableLimit;
    Job job;
    job.title = std::move(title);
    job.started = std::chrono::steady_clock::now();
    job.cancel = std::move(signal_tx);
    job.id = id;
    job.server_id = server_id;
    jobs.push_back(std::move(job));
    if (trim) {
      // Oldest finished jobs go first; a running job is never dropped.
      while (jobs.size() > kJobTableLimit) {
        auto it = std::find_if(jobs.begin(), jobs.end(), [](const Job& j) { return !j.status.is_running(); });
        if (it == jobs.end()) break;
        jobs.erase(it);
      }
    }
  }
  return JobContext{ops, std::move(signal_rx), id, server_id};
}

uint64_t start_job(const OpsContext& ops, uint64_t server_id, std::string title, JobOp op) {
  JobContext ctx = register_job(ops, server_id, std::move(title));
  uint64_t id = ctx.job_id;
  // Each job on a strand of its own: its operation races timers, sockets and the cancel signal with ||,
  // and those completions must not run at the same time on two of the runtime's threads.
  asio::co_spawn(asio::make_strand(ops.executor), run_job(std::move(ctx), std::move(op)), asio::detached);
  notify(ops);
  return id;
}

namespace {

std::string fault_message(std::string_view what) {
  return fmt::format("İşlem beklenmedik bir hatayla yarıda kaldı: {}", what);
}

// The operation's whole life: its own context copy and its frame end inside this call.
asio::awaitable<OpResult> run_operation(const JobContext& ctx, JobOp& op) {
  try {
    co_return co_await op(clone_job_context(ctx));
  } catch (const std::exception& e) {
    co_return std::unexpected(fault_message(e.what()));
  } catch (...) {
    co_return std::unexpected(fault_message("bilinmeyen hata"));
  }
}

}  // namespace

asio::awaitable<void> run_job(JobContext ctx, JobOp op) {
  OpResult result = co_await run_operation(ctx, op);
  op = nullptr;  // the request bound into the operation goes with it
  JobStatus status;
  if (result) {
    status = JobStatus::ok(std::move(*result));
  } else if (ctx.cancel.value() && result.error() == kCancelledMessage) {
    status = JobStatus::cancelled();
  } else {
    log_line(ctx, fmt::format("\n✗ {}", result.error()));
    status = JobStatus::failed(std::move(result.error()));
  }
  finish_job(ctx, std::move(status));
}

// ---- reporting ----

void trim_job_log(std::string& log) {
  if (log.size() <= kJobLogLimit) return;
  std::size_t cut = next_char_boundary(log, log.size() - kJobLogKeep);
  log.erase(0, cut);
}

void append_log(const JobContext& ctx, std::string_view text) {
  with_job(ctx, [&](Job& job) {
    job.log.append(text);
    trim_job_log(job.log);
  });
}

void log_line(const JobContext& ctx, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  append_log(ctx, line);
}

void set_stage(const JobContext& ctx, std::string_view stage, float fraction) {
  with_job(ctx, [&](Job& job) {
    job.stage.assign(stage);
    job.progress = fraction;
  });
}

void set_progress(const JobContext& ctx, float fraction) {
  with_job(ctx, [&](Job& job) {
    if (fraction > job.progress) job.progress = fraction;
  });
}

void finish_job(const JobContext& ctx, JobStatus status) {
  with_job(ctx, [&](Job& job) {
    if (!job.status.is_running()) return;
    switch (status.kind) {
      case JobStatus::Kind::Ok:
        job.progress = 1.0f;
        job.stage = "Tamamlandı";
        break;
      case JobStatus::Kind::Failed:
        job.stage = "Başarısız";
        break;
      case JobStatus::Kind::Cancelled:
        job.stage = "İptal edildi";
        break;
      case JobStatus::Kind::Running:
        return;  // not a final status
    }
    job.status = std::move(status);
    job.finished = std::chrono::steady_clock::now();
  });
}

void send_job_update(const JobContext& ctx, JobUpdate update) {
  update.server_id = ctx.server_id;
  ctx.ops.updates.send(std::move(update));
  notify(ctx.ops);
}

void cancel_job_id(const OpsContext& ops, uint64_t job_id) {
  if (ops.jobs) {
    std::lock_guard lock(ops.jobs->mu);
    if (Job* job = find_job(ops.jobs->jobs, job_id)) job->cancel.send(true);
  }
  notify(ops);
}

void cancel_job(const JobContext& ctx) { cancel_job_id(ctx.ops, ctx.job_id); }

std::expected<void, std::string> check_cancelled(const JobContext& ctx) {
  if (ctx.cancel.value()) return std::unexpected(std::string(kCancelledMessage));
  return {};
}

// ---- debug text ----

std::string job_status_debug(const JobStatus& status) {
  std::string out;
  switch (status.kind) {
    case JobStatus::Kind::Running: return "Running";
    case JobStatus::Kind::Cancelled: return "Cancelled";
    case JobStatus::Kind::Ok: out = "Ok("; break;
    case JobStatus::Kind::Failed: out = "Failed("; break;
  }
  out += debug_quote(status.text);
  out.push_back(')');
  return out;
}

}  // namespace qj
