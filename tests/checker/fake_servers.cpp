/*
 * Runs scripted loopback servers for tests. Each FakeServer binds a port chosen by the system on
 * the given address, and once start is called an accept loop spawns one serve coroutine per
 * connection, each on its own strand. Each serve coroutine walks the shared script step by step.
 * Bytes each connection sends are appended under a mutex to a per-connection slot in accept order,
 * while atomic counters track accepted, currently open and peak-open connections, the open count
 * feeding Gate steps. Loop owns the io_context, its threads and every server it starts, so servers
 * outlive their coroutines until the context itself goes.
 */
#include "checker/fake_servers.hpp"

#include "checker/probe.hpp"

#include <array>
#include <functional>

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace qj::testing {
namespace {

using asio::ip::tcp;
// Completion token that hands errors back as the first tuple element instead of throwing, so every
// await below checks its error code itself.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Waits d on the current executor; a cancelled or failed wait just returns early because its error
// is dropped.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kNoThrow);
}

// Returns the negation of write_now's result; callers treat true as sent and end their script on
// false.
asio::awaitable<bool> put(tcp::socket& socket, const std::string& bytes) {
  co_return !co_await write_now(socket, bytes);
}

// Relays until a read or write fails, end of stream included, handing each chunk to seen first
// when given, then half-closes the send side of to so its peer sees the end too.
asio::awaitable<void> copy_until_end(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                     std::function<void(const char*, size_t)> seen) {
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    // The chunk is reported before it is written, so it is recorded even if the write then fails.
    if (seen) seen(buf.data(), n);
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
    (void)wn;
    if (wec) break;
  }
  asio::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// For example {5, 0} gives the two bytes 0x05 0x00.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

FakeServer::FakeServer(asio::io_context& context, Script script, uint16_t echo_port, const std::string& address)
    : context_(context), acceptor_(asio::make_strand(context)), script_(std::move(script)), echo_port_(echo_port), address_(address) {
  // Port 0 lets the system pick a free port, read back into port_ after listen; make_address
  // throws on an unparsable address.
  const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(4096);
  port_ = acceptor_.local_endpoint().port();
}

void FakeServer::start() {
  // The lambda holds a shared_ptr, so the accept loop keeps the server alive; shared_from_this
  // requires the object to be owned by a shared_ptr already.
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                 asio::detached);
}

// Returns a copy taken under the lock, so it stays consistent while connections keep recording.
std::vector<std::string> FakeServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeServer::record(size_t slot, const void* data, size_t n) {
  std::lock_guard lock(mutex_);
  // slot must be an index reserved by accept_loop; received_ only grows, so earlier slots stay
  // valid across reallocation.
  received_[slot].append(static_cast<const char*>(data), n);
}

asio::awaitable<void> FakeServer::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    // Each accepted socket gets its own strand, so connections run in parallel on the loop's
    // threads while each one stays serialized.
    tcp::socket socket(asio::make_strand(context_));
    auto [ec] = co_await acceptor_.async_accept(socket, kNoThrow);
    if (ec) {
      // Stops only when accept was cancelled or the acceptor is closed; any other error is retried
      // at once.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;  // e.g. too many open files for a moment
    }
    size_t slot = 0;
    {
      std::lock_guard lock(mutex_);
      // Reserving the slot at accept time fixes the accept order in received(), even if a later
      // connection sends first.
      slot = received_.size();
      received_.emplace_back();
    }
    ++accepted_;
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Lock-free maximum: on failure compare_exchange_weak reloads seen, so the loop retries only
    // while now still exceeds the peak; with now 3, seen 2 stores 3, while seen 4 leaves it alone.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), slot), asio::detached);
  }
}

asio::awaitable<void> FakeServer::serve(tcp::socket plain, size_t slot) {
  auto self = shared_from_this();
  auto client = std::make_shared<tcp::socket>(std::move(plain));
  asio::error_code mode_error;
  client->non_blocking(true, mode_error);
  // A connection counts as in flight until its script is over, before the client can see the end; so a
  // client that waits for the end before opening its next connection never overlaps with itself here.
  struct InFlight {
    std::atomic<int>& count;
    bool left = false;
    void leave() {
      if (!left) --count;
      left = true;
    }
    ~InFlight() { leave(); }
  } in_flight{in_flight_};
  // Everything read and not yet taken by a step. Reads take whatever has arrived, so a message that came
  // in one piece costs one read however many fields it has; what a step does not use stays for the next.
  std::string pending;
  // Reads until pending holds at least want bytes, recording each chunk to the slot as it arrives;
  // returns false on any read error or end of stream, and every caller then ends the connection.
  auto fill = [&](size_t want) -> asio::awaitable<bool> {
    std::array<char, 1024> buf{};
    while (pending.size() < want) {
      auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) co_return false;
      pending.append(buf.data(), n);
      record(slot, buf.data(), n);
    }
    co_return true;
  };
  auto byte_at = [&](size_t i) { return static_cast<uint8_t>(pending[i]); };
  for (const Step& step : script_) {
    switch (step.kind) {
      case StepKind::ReadHead: {
        size_t end = 0;
        // Asks for one byte more than pending holds, so each pass does one more read until the
        // blank line appears; the head and its terminator are dropped, leaving any body in
        // pending.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
          if (!co_await fill(pending.size() + 1)) co_return;
        pending.erase(0, end + 4);
        break;
      }
      case StepKind::ReadGreeting: {
        // version, method count, methods
        if (!co_await fill(2) || !co_await fill(2 + byte_at(1))) co_return;
        pending.erase(0, 2 + byte_at(1));
        break;
      }
      case StepKind::ReadLogin: {
        // version, user length, user, password length, password
        if (!co_await fill(2)) co_return;
        const size_t user_end = 2 + byte_at(1);
        if (!co_await fill(user_end + 1)) co_return;
        // With user length 3 the password length sits at index 5, and with password length 4 the
        // message ends at 5 + 1 + 4 = 10.
        const size_t end = user_end + 1 + byte_at(user_end);
        if (!co_await fill(end)) co_return;
        pending.erase(0, end);
        break;
      }
      case StepKind::ReadConnect: {
        // version, command, reserved, address type, address, port
        if (!co_await fill(4)) co_return;
        size_t end = 4;  // an unknown address type: only the fixed part
        // Type 1 is four address bytes plus two port bytes, type 4 sixteen plus two; type 3
        // carries a length byte, so a 9-byte name ends at 5 + 9 + 2 = 16.
        if (byte_at(3) == 0x01) end = 4 + 6;
        if (byte_at(3) == 0x04) end = 4 + 18;
        if (byte_at(3) == 0x03) {
          if (!co_await fill(5)) co_return;
          end = 5 + byte_at(4) + 2;
        }
        if (!co_await fill(end)) co_return;
        pending.erase(0, end);
        break;
      }
      case StepKind::Write:
        if (!co_await put(*client, step.bytes)) co_return;
        break;
      case StepKind::Delay:
        co_await pause(step.delay);
        break;
      case StepKind::Gate: {
        // Once open, the gate stays open for everyone after.
        for (int i = 0; i < 2500 && !gate_open_; ++i) {
          if (in_flight_.load() >= gate_at_.load()) gate_open_ = true;
          else co_await pause(std::chrono::milliseconds(2));
        }
        break;
      }
      case StepKind::EchoAnswer: {
        asio::error_code ec;
        const auto peer = client->remote_endpoint(ec);
        // The body is the step's bytes when given, else the peer address, or "?" when the address
        // can't be read; the write result is not checked.
        const std::string body = !step.bytes.empty() ? step.bytes : ec ? std::string("?") : peer.address().to_string();
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body + "\n";
        co_await put(*client, answer);
        break;
      }
      case StepKind::Forward: {
        auto upstream = std::make_shared<tcp::socket>(client->get_executor());
        const tcp::endpoint echo(asio::ip::make_address("127.0.0.1"), echo_port_);
        auto [ec] = co_await upstream->async_connect(echo, kNoThrow);
        if (ec) co_return;
        // Whatever the client sent past the last step it read goes on after the step's own bytes.
        const std::string first = step.bytes + pending;
        pending.clear();
        if (!first.empty()) {
          auto [wec, n] = co_await asio::async_write(*upstream, asio::buffer(first), kNoThrow);
          (void)n;
          if (wec) co_return;
        }
        // The client-to-upstream direction runs detached and records what the client sends; this
        // coroutine waits only for upstream-to-client, so the step ends when that direction stops.
        asio::co_spawn(client->get_executor(),
                       copy_until_end(client, upstream, [self, slot](const char* d, size_t n) { self->record(slot, d, n); }),
                       asio::detached);
        co_await copy_until_end(upstream, client, {});
        break;
      }
      case StepKind::Silence: {
        using namespace asio::experimental::awaitable_operators;
        std::array<char, 256> buf{};
        auto drain = [](std::shared_ptr<tcp::socket> s, std::array<char, 256>& b) -> asio::awaitable<void> {
          for (;;) {
            auto [ec, n] = co_await s->async_read_some(asio::buffer(b), kNoThrow);
            (void)n;
            if (ec) co_return;
          }
        };
        // Discards reads until the client closes or errors, or 30 seconds pass; whichever finishes
        // first cancels the other, and later steps never run.
        co_await (drain(client, buf) || pause(std::chrono::seconds(30)));
        co_return;
      }
      case StepKind::Reset: {
        asio::error_code ignored;
        // Linger on with a zero timeout makes close send RST instead of a normal FIN.
        client->set_option(asio::socket_base::linger(true, 0), ignored);
        client->close(ignored);
        co_return;
      }
    }
  }
  in_flight.leave();
  asio::error_code ignored;
  client->shutdown(tcp::socket::shutdown_send, ignored);
  // Let the client read to the end before the socket goes away.
  std::array<char, 256> buf{};
  // At most 64 reads, so a client that keeps sending can't hold the coroutine open for ever.
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kNoThrow);
    (void)n;
    if (ec) break;
  }
  client->close(ignored);
}

// The work guard keeps run from returning while no handlers are queued, so the threads stay up
// until the destructor.
Loop::Loop(unsigned threads) : work_(asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Loop::~Loop() {
  // Dropping the guard and stopping makes each run return even with coroutines still suspended, so
  // join does not wait on open sockets.
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
  // Coroutine frames still waiting are destroyed with the context, after the threads have gone.
}

FakeServer& Loop::serve(Script script, uint16_t echo_port, const std::string& address) {
  auto server = std::make_shared<FakeServer>(context_, std::move(script), echo_port, address);
  server->start();
  // Kept in servers_, so the returned reference stays valid until the Loop is destroyed.
  servers_.push_back(server);
  return *server;
}

uint16_t closed_port() {
  asio::io_context context;
  // Port 0 makes the system pick a free port; closing the acceptor then leaves that port with no
  // listener.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace qj::testing
