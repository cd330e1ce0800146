#include "checker/run.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "remote/echo_hosts.hpp"

namespace qj {
namespace {

// Gives the permit back on every way out of a task, exceptions included, so a failing task can never
// starve the ones behind it.
struct PermitGuard {
  std::shared_ptr<AsyncSemaphore> semaphore;
  ~PermitGuard() { semaphore->release(); }
};

}  // namespace

EchoService echo_for_run(bool ipv4) { return EchoService{ipv4 ? kEchoHostIpv4 : kEchoHostDual, 80}; }

size_t check_permits(uint64_t concurrency) {
  if (concurrency == 0) return 1;
  return static_cast<size_t>(std::min(concurrency, kMaxCheckConcurrency));
}

uint64_t clamp_probe_seconds(uint64_t seconds) { return std::clamp<uint64_t>(seconds, 2, 60); }

asio::awaitable<void> check_task(size_t index, ProxyEntry entry, EchoService echo, uint64_t timeout_seconds,
                                 bool ipv4, bool socks5, std::shared_ptr<CheckState> state,
                                 std::shared_ptr<AsyncSemaphore> permits, RepaintNotifier notify) {
  co_await permits->async_acquire(asio::use_awaitable);
  PermitGuard guard{permits};

  // The stop request is only looked at before a probe starts: probes under way finish and are recorded.
  {
    std::lock_guard lock(state->mutex);
    if (state->stop_requested) co_return;
  }

  const auto limit = std::chrono::seconds(clamp_probe_seconds(timeout_seconds));
  auto result = co_await check_one(std::move(entry), std::move(echo), socks5, limit);

  {
    std::lock_guard lock(state->mutex);
    if (index < state->rows.size()) {
      CheckRow& row = state->rows[index];
      row.done = true;
      if (result) {
        row.ok = true;
        row.ms = result->ms;
        row.ip = std::move(result->ip);
        // An IPv6 set that leaves over IPv4 works, but not the way its owner meant.
        if (!ipv4 && row.ip.find(':') == std::string::npos) row.warning = "Çıkış IPv6 değil";
      } else {
        row.error = std::move(result.error());
      }
      state->settled.push_back(index);
    }
  }
  if (notify) notify();
}

asio::awaitable<void> check_all(std::vector<std::string> lines, std::shared_ptr<CheckState> state,
                                uint64_t concurrency, uint64_t timeout_seconds, bool ipv4, bool socks5,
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

  auto executor = co_await asio::this_coro::executor;
  // Each task on its own strand: its timer and socket race inside check_one and must not run at once on
  // two worker threads. A strand straight on the io_context saves a layer of type erasure on every
  // completion of every probe.
  auto task_strand = [&executor]() -> asio::any_io_executor {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
  };
  auto permits = std::make_shared<AsyncSemaphore>(check_permits(concurrency));
  // Every task ends by giving one permit to this one; waiting for as many as were spawned is waiting
  // for all of them, whatever order they finish in. A task that ended abnormally still counts: its row
  // is settled by the final pass below.
  auto finished = std::make_shared<AsyncSemaphore>(0);
  size_t spawned = 0;
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i]) continue;
    asio::co_spawn(task_strand(),
                   check_task(i, *parsed[i], service, timeout_seconds, ipv4, socks5, state, permits, notify),
                   [finished](std::exception_ptr) { finished->release(); });
    ++spawned;
  }
  for (size_t i = 0; i < spawned; ++i) co_await finished->async_acquire(asio::use_awaitable);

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
  if (notify) notify();
}

}  // namespace qj
