#include "checker/run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "checker/semaphore.hpp"
#include "remote/echo_hosts.hpp"

namespace qj {
namespace {

// What the workers of one run share. Only `next` changes while they run.
struct RunPlan {
  std::vector<std::pair<size_t, ProxyEntry>> lines;  // row and proxy of each readable line, in input order
  std::atomic<size_t> next{0};                       // index into `lines` of the next probe to start
  EchoService echo;
  uint64_t timeout_seconds = 0;
  bool ipv4 = false;
  bool socks5 = false;
  std::shared_ptr<CheckState> state;
  RepaintNotifier notify;
};

void record(RunPlan& plan, size_t index, std::expected<ProbeSuccess, std::string> result) {
  {
    std::lock_guard lock(plan.state->mutex);
    if (index < plan.state->rows.size()) {
      CheckRow& row = plan.state->rows[index];
      row.done = true;
      if (result) {
        row.ok = true;
        row.ms = result->ms;
        row.ip = std::move(result->ip);
        // An IPv6 set that leaves over IPv4 works, but not the way its owner meant.
        if (!plan.ipv4 && row.ip.find(':') == std::string::npos) row.warning = "Çıkış IPv6 değil";
      } else {
        row.error = std::move(result.error());
      }
      plan.state->settled.push_back(index);
    }
  }
  if (plan.notify) plan.notify();
}

// One of the run's `concurrency` workers: takes the next line in input order, probes it, records the row,
// until the lines run out or a stop is asked for. The stop request is only looked at before a probe
// starts: probes under way finish and are recorded.
asio::awaitable<void> probe_worker(std::shared_ptr<RunPlan> plan) {
  const auto limit = std::chrono::seconds(clamp_probe_seconds(plan->timeout_seconds));
  for (;;) {
    {
      std::lock_guard lock(plan->state->mutex);
      if (plan->state->stop_requested) co_return;
    }
    const size_t n = plan->next.fetch_add(1, std::memory_order_relaxed);
    if (n >= plan->lines.size()) co_return;
    const auto& [index, entry] = plan->lines[n];
    record(*plan, index, co_await check_one(entry, plan->echo, plan->socks5, limit));
  }
}

}  // namespace

EchoService echo_for_run(bool ipv4) { return EchoService{ipv4 ? kEchoHostIpv4 : kEchoHostDual, 80}; }

size_t check_permits(uint64_t concurrency) {
  if (concurrency == 0) return 1;
  return static_cast<size_t>(std::min(concurrency, kMaxCheckConcurrency));
}

uint64_t clamp_probe_seconds(uint64_t seconds) { return std::clamp<uint64_t>(seconds, 2, 60); }

asio::awaitable<void> check_all(ProbeThreads& threads, std::vector<std::string> lines,
                                std::shared_ptr<CheckState> state, uint64_t concurrency, uint64_t timeout_seconds, bool ipv4, bool socks5,
                                RepaintNotifier notify, std::optional<EchoService> echo) {
  const EchoService service = echo ? *echo : echo_for_run(ipv4);
  const auto parsed = parse_proxy_lines(lines);
  {
    std::lock_guard lock(state->mutex);
    state->rows = build_check_rows(lines, parsed);
    state->settled.clear();
    ++state->generation;
    state->running = true;
    state->stop_requested = false;
    state->started = std::chrono::steady_clock::now();
    state->elapsed.reset();
  }

  auto plan = std::make_shared<RunPlan>();
  for (size_t i = 0; i < parsed.size(); ++i)
    if (parsed[i]) plan->lines.emplace_back(i, *parsed[i]);
  plan->echo = service;
  plan->timeout_seconds = timeout_seconds;
  plan->ipv4 = ipv4;
  plan->socks5 = socks5;
  plan->state = state;
  plan->notify = std::move(notify);

  // Workers are dealt to the threads in turn. Each ends by giving one permit to this coroutine, so waiting
  // for as many as were started is waiting for all of them; one that ended abnormally still counts, and
  // the rows it left are settled by the final pass below.
  const size_t workers = std::min(check_permits(concurrency), plan->lines.size());
  auto finished = std::make_shared<AsyncSemaphore>(0);
  for (size_t w = 0; w < workers; ++w)
    asio::co_spawn(threads.context(w), probe_worker(plan), [finished](std::exception_ptr) { finished->release(); });
  for (size_t w = 0; w < workers; ++w) co_await finished->async_acquire(asio::use_awaitable);

  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    if (state->started) {
      const auto taken = std::chrono::steady_clock::now() - *state->started;
      state->elapsed = std::max(taken, std::chrono::steady_clock::duration::zero());
    } else {
      state->elapsed.reset();
    }
    for (size_t i = 0; i < state->rows.size(); ++i) {
      CheckRow& row = state->rows[i];
      if (row.done) continue;
      row.done = true;
      row.error = "İptal edildi";
      state->settled.push_back(i);
    }
  }
  if (plan->notify) plan->notify();
}

}  // namespace qj
