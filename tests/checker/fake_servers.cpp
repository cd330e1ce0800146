#include "checker/fake_servers.hpp"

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

namespace qj::testkit {
namespace {

using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kNoThrow);
}

asio::awaitable<void> copy_until_end(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                     std::function<void(const char*, size_t)> seen) {
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    if (seen) seen(buf.data(), n);
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
    (void)wn;
    if (wec) break;
  }
  asio::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

FakeServer::FakeServer(asio::io_context& context, Script script, uint16_t echo_port, const std::string& address)
    : context_(context), acceptor_(asio::make_strand(context)), script_(std::move(script)), echo_port_(echo_port), address_(address) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(4096);
  port_ = acceptor_.local_endpoint().port();
}

void FakeServer::start() {
  asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                 asio::detached);
}

std::vector<std::string> FakeServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeServer::record(size_t slot, const void* data, size_t n) {
  std::lock_guard lock(mutex_);
  received_[slot].append(static_cast<const char*>(data), n);
}

asio::awaitable<void> FakeServer::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(asio::make_strand(context_));
    auto [ec] = co_await acceptor_.async_accept(socket, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;  // e.g. too many open files for a moment
    }
    size_t slot = 0;
    {
      std::lock_guard lock(mutex_);
      slot = received_.size();
      received_.emplace_back();
    }
    ++accepted_;
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), slot), asio::detached);
  }
}

asio::awaitable<void> FakeServer::serve(tcp::socket plain, size_t slot) {
  auto self = shared_from_this();
  auto client = std::make_shared<tcp::socket>(std::move(plain));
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
  std::string head;
  for (const Step& step : script_) {
    switch (step.kind) {
      case StepKind::ReadHead: {
        std::array<char, 1024> buf{};
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kNoThrow);
          if (ec) co_return;
          head.append(buf.data(), n);
          record(slot, buf.data(), n);
        }
        break;
      }
      case StepKind::ReadGreeting: {
        std::array<uint8_t, 257> buf{};
        auto [ec, n] = co_await asio::async_read(*client, asio::buffer(buf.data(), 2), kNoThrow);
        if (ec) co_return;
        record(slot, buf.data(), 2);
        auto [ec2, n2] = co_await asio::async_read(*client, asio::buffer(buf.data(), buf[1]), kNoThrow);
        if (ec2) co_return;
        record(slot, buf.data(), n2);
        (void)n;
        break;
      }
      case StepKind::ReadLogin: {
        std::array<uint8_t, 256> buf{};
        for (int part = 0; part < 2; ++part) {
          // version + user length, then the user and the password length; then the password.
          auto [ec, n] = co_await asio::async_read(*client, asio::buffer(buf.data(), part == 0 ? 2 : 1), kNoThrow);
          if (ec) co_return;
          record(slot, buf.data(), n);
          const size_t len = buf[n - 1];
          auto [ec2, n2] = co_await asio::async_read(*client, asio::buffer(buf.data(), len), kNoThrow);
          if (ec2) co_return;
          record(slot, buf.data(), n2);
        }
        break;
      }
      case StepKind::ReadConnect: {
        std::array<uint8_t, 262> buf{};
        auto [ec, n] = co_await asio::async_read(*client, asio::buffer(buf.data(), 4), kNoThrow);
        if (ec) co_return;
        record(slot, buf.data(), n);
        size_t rest = 0;
        if (buf[3] == 0x01) rest = 6;
        if (buf[3] == 0x04) rest = 18;
        if (buf[3] == 0x03) {
          auto [ec1, n1] = co_await asio::async_read(*client, asio::buffer(buf.data(), 1), kNoThrow);
          if (ec1) co_return;
          record(slot, buf.data(), n1);
          rest = static_cast<size_t>(buf[0]) + 2;
        }
        auto [ec2, n2] = co_await asio::async_read(*client, asio::buffer(buf.data(), rest), kNoThrow);
        if (ec2) co_return;
        record(slot, buf.data(), n2);
        break;
      }
      case StepKind::Write: {
        auto [ec, n] = co_await asio::async_write(*client, asio::buffer(step.bytes), kNoThrow);
        (void)n;
        if (ec) co_return;
        break;
      }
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
        const std::string body = !step.bytes.empty() ? step.bytes : ec ? std::string("?") : peer.address().to_string();
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body + "\n";
        auto [wec, n] = co_await asio::async_write(*client, asio::buffer(answer), kNoThrow);
        (void)wec;
        (void)n;
        break;
      }
      case StepKind::Forward: {
        auto upstream = std::make_shared<tcp::socket>(client->get_executor());
        const tcp::endpoint echo(asio::ip::make_address("127.0.0.1"), echo_port_);
        auto [ec] = co_await upstream->async_connect(echo, kNoThrow);
        if (ec) co_return;
        if (!step.bytes.empty()) {
          auto [wec, n] = co_await asio::async_write(*upstream, asio::buffer(step.bytes), kNoThrow);
          (void)n;
          if (wec) co_return;
        }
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
        co_await (drain(client, buf) || pause(std::chrono::seconds(30)));
        co_return;
      }
      case StepKind::Reset: {
        asio::error_code ignored;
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
  for (int i = 0; i < 64; ++i) {
    auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kNoThrow);
    (void)n;
    if (ec) break;
  }
  client->close(ignored);
}

Loop::Loop(unsigned threads) : work_(asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Loop::~Loop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
  // Coroutine frames still waiting are destroyed with the context, after the threads have gone.
}

FakeServer& Loop::serve(Script script, uint16_t echo_port, const std::string& address) {
  auto server = std::make_shared<FakeServer>(context_, std::move(script), echo_port, address);
  server->start();
  servers_.push_back(server);
  return *server;
}

uint16_t closed_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace qj::testkit
