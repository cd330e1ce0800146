#include "platform/lookup.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace qj::platform {
namespace {

using asio::ip::tcp;

struct PendingLookup {
  std::mutex mutex;
  bool abandoned = false;  // the waiting side has gone
  bool done = false;
  asio::error_code error;
  std::vector<tcp::endpoint> endpoints;
  // Where the answer is announced; dropped with the waiting side, so a late lookup never keeps a strand
  // (and through it the io_context's services) referenced from its thread.
  std::optional<asio::any_io_executor> executor;
};

asio::io_context& lookup_context() {
  // Only lends its resolver service to the blocking lookups; never run, never destroyed.
  static auto* context = new asio::io_context;
  return *context;
}

}  // namespace

asio::awaitable<std::expected<std::vector<tcp::endpoint>, asio::error_code>> lookup(std::string host, uint16_t port) {
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto pending = std::make_shared<PendingLookup>();
  pending->executor = wake.get_executor();
  // Declared after the timer, so it is destroyed first: once it has run, nothing touches the timer.
  struct Abandon {
    std::shared_ptr<PendingLookup> pending;
    ~Abandon() {
      std::lock_guard lock(pending->mutex);
      pending->abandoned = true;
      pending->executor.reset();
    }
  } abandon{pending};

  try {
    std::thread([pending, host = std::move(host), port, timer = &wake] {
      tcp::resolver resolver(lookup_context());
      asio::error_code ec;
      const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
      std::lock_guard lock(pending->mutex);
      if (pending->abandoned || !pending->executor) return;
      pending->error = ec;
      for (const auto& r : results) pending->endpoints.push_back(r.endpoint());
      pending->done = true;
      // The timer belongs to the waiting side's executor and is only touched there. An expiry in the past
      // also wakes a wait that has not begun yet.
      asio::post(*pending->executor, [pending, timer] {
        std::lock_guard lock(pending->mutex);
        if (!pending->abandoned) timer->expires_at(asio::steady_timer::time_point::min());
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(e.code());  // no thread to spare: the lookup fails like any other
  }

  asio::error_code ignored;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(pending->mutex);
  if (!pending->done) co_return std::unexpected(asio::error_code(asio::error::operation_aborted));
  if (pending->error) co_return std::unexpected(pending->error);
  co_return std::move(pending->endpoints);
}

}  // namespace qj::platform
