#pragma once
// A watched boolean: the cancel signal of a job. One sender (kept in the job table), any number of
// receivers (every copy of the job's context is one). Readers see the latest value; coroutines can await a
// change, and the wait takes part in asio's per-operation cancellation, so `signal.changed() || timer`
// works with the awaitable operators.

#include <asio.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace qj {

namespace detail {

// One parked wait. complete() is called exactly once, by whoever removed it from the waiter list.
struct WatchWaiter {
  virtual ~WatchWaiter() = default;
  virtual void complete(asio::error_code ec) = 0;
  bool cancel_requested = false;  // guarded by WatchState::mu
};

struct WatchState {
  std::mutex mu;
  bool value = false;
  uint64_t version = 0;  // bumped by every send
  std::size_t receivers = 0;
  std::list<std::shared_ptr<WatchWaiter>> waiters;
};

template <class Handler>
class WatchWaiterImpl final : public WatchWaiter {
 public:
  WatchWaiterImpl(Handler&& h, asio::any_io_executor work)
      : handler_(std::move(h)), work_(std::move(work)) {}

  void complete(asio::error_code ec) override {
    auto ex = work_;
    work_ = asio::any_io_executor{};
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;  // tracks outstanding work, so the runtime keeps running while we wait
};

}  // namespace detail

class WatchReceiver;

class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  // Sets the value and wakes every waiter, but only while someone listens: with no receiver left nothing
  // changes and the result is false.
  bool send(bool value) {
    if (!state_) return false;
    std::list<std::shared_ptr<detail::WatchWaiter>> woken;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receivers == 0) return false;
      state_->value = value;
      ++state_->version;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) w->complete({});
    return true;
  }

  bool has_receivers() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->receivers > 0;
  }

  bool value() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

 private:
  std::shared_ptr<detail::WatchState> state_;
};

class WatchReceiver {
 public:
  // A receiver of a signal that has no sender: its value stays false and its waits park until cancelled.
  WatchReceiver() : WatchReceiver(std::make_shared<detail::WatchState>()) {}
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->receivers;
      seen_ = state_->version;
    }
  }
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
  }

  // The latest value.
  bool value() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // Completes when a send happened that this receiver has not yet seen (at once when one already did),
  // and marks the latest value seen. A receiver whose sender is gone waits until the wait is cancelled
  // (with asio's operation_aborted, as any cancelled asio operation).
  asio::awaitable<void> changed() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
        [this](auto handler) { initiate_wait(std::move(handler)); }, asio::use_awaitable);
    mark_seen();
  }

  // Counts every send so far as seen.
  void mark_seen() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

  // Completes once the value is true (at once when it already is).
  asio::awaitable<void> raised() {
    while (!value()) co_await changed();
  }

 private:
  template <class Handler>
  void initiate_wait(Handler handler) {
    auto io_ex = asio::get_associated_executor(handler);
    asio::any_io_executor work =
        asio::prefer(asio::any_io_executor(io_ex), asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<detail::WatchWaiterImpl<Handler>>(std::move(handler), std::move(work));
    // The cancellation hook goes in before the waiter is parked, so that no cancellation can slip
    // between the two; a hook that finds nothing parked yet leaves a note the parking sees.
    if (slot.is_connected()) {
      slot.assign([weak_state = std::weak_ptr(state_),
                   weak_waiter = std::weak_ptr<detail::WatchWaiter>(waiter)](asio::cancellation_type) {
        auto st = weak_state.lock();
        auto w = weak_waiter.lock();
        if (!st || !w) return;
        bool mine = false;
        {
          std::lock_guard lock(st->mu);
          for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
            if (*it == w) {
              st->waiters.erase(it);
              mine = true;
              break;
            }
          }
          if (!mine) w->cancel_requested = true;
        }
        if (mine) w->complete(asio::error::operation_aborted);
      });
    }
    asio::error_code result;
    {
      std::lock_guard lock(state_->mu);
      if (state_->version == seen_ && !waiter->cancel_requested) {
        state_->waiters.push_back(waiter);
        return;
      }
      if (state_->version == seen_) result = asio::error::operation_aborted;
    }
    waiter->complete(result);
  }

  std::shared_ptr<detail::WatchState> state_;
  uint64_t seen_ = 0;
};

// A new signal holding `initial`, with its one sender and a first receiver.
inline std::pair<WatchSender, WatchReceiver> make_watch(bool initial) {
  auto state = std::make_shared<detail::WatchState>();
  state->value = initial;
  return {WatchSender(state), WatchReceiver(state)};
}

}  // namespace qj
