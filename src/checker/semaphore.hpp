#pragma once
// A counting semaphore for coroutines on a multi-threaded io_context (asio has none). Waiters are served
// in arrival order; a released permit goes straight to the oldest waiter, whose continuation is posted to
// its own executor so a release never runs someone else's coroutine inline.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

namespace qj {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Completes (signature void()) once a permit is held; the holder gives it back with release().
  template <typename Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          std::unique_lock lock(mutex_);
          if (permits_ > 0) {
            --permits_;
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler), executor]() mutable {
            asio::post(executor, std::move(h));
          });
        },
        token);
  }

  void release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    auto wake = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    wake();
  }

 private:
  std::mutex mutex_;
  size_t permits_;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace qj
