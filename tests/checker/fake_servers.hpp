#pragma once
// Loopback stand-ins for the other side of a probe: an IP-echo service, HTTP proxies and SOCKS5 proxies,
// each following a small script per connection (read this, answer that, stay silent, reset, forward to
// the echo service), and counting what they saw. Everything listens on 127.0.0.x only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "checker/probe.hpp"

namespace qj::testing {

enum class StepKind {
  ReadHead,      // an HTTP request head, up to the blank line
  ReadGreeting,  // SOCKS5: version, method count, methods
  ReadLogin,     // SOCKS5: RFC 1929 user and password
  ReadConnect,   // SOCKS5: CONNECT request with its address and port
  Write,         // send `bytes`
  Delay,         // wait `delay`
  Gate,          // wait until the server's gate opens (bounded)
  EchoAnswer,    // answer like an IP-echo service: 200 and the caller's address, or `bytes` as the body
  Forward,       // connect to the echo service, send `bytes`, relay both ways until it closes
  Silence,       // answer nothing until the client goes away (bounded)
  Reset,         // close abruptly (RST)
};

struct Step {
  StepKind kind;
  std::string bytes;
  std::chrono::milliseconds delay{0};
};
using Script = std::vector<Step>;

inline Step read_head() { return {StepKind::ReadHead, {}, {}}; }
inline Step read_greeting() { return {StepKind::ReadGreeting, {}, {}}; }
inline Step read_login() { return {StepKind::ReadLogin, {}, {}}; }
inline Step read_connect() { return {StepKind::ReadConnect, {}, {}}; }
inline Step write(std::string bytes) { return {StepKind::Write, std::move(bytes), {}}; }
inline Step delay(std::chrono::milliseconds d) { return {StepKind::Delay, {}, d}; }
inline Step gate() { return {StepKind::Gate, {}, {}}; }
inline Step echo_answer(std::string body = {}) { return {StepKind::EchoAnswer, std::move(body), {}}; }
inline Step forward(std::string bytes = {}) { return {StepKind::Forward, std::move(bytes), {}}; }
inline Step silence() { return {StepKind::Silence, {}, {}}; }
inline Step reset() { return {StepKind::Reset, {}, {}}; }

// Bytes from a list of numbers, for SOCKS5 replies.
std::string bytes(std::initializer_list<int> values);

class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  FakeServer(asio::io_context& context, Script script, uint16_t echo_port, const std::string& address);
  void start();

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  EchoService as_echo() const { return EchoService{address_, port_}; }

  // Everything each connection sent, in accept order (as far as it got).
  std::vector<std::string> received() const;
  int accepted() const { return accepted_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  int in_flight() const { return in_flight_.load(); }

  // Gate steps pass once the gate is open, or once `n` connections are open at the same time.
  void open_gate() { gate_open_ = true; }
  void open_gate_at(int n) { gate_at_ = n; }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, size_t slot);
  void record(size_t slot, const void* data, size_t n);

  asio::io_context& context_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  uint16_t echo_port_;
  std::string address_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::atomic<int> accepted_{0}, in_flight_{0}, max_in_flight_{0};
  std::atomic<bool> gate_open_{false};
  std::atomic<int> gate_at_{1 << 30};
};

// An io_context run by a few threads for the lifetime of the object; it owns the servers it starts so
// that none can go away under a running coroutine.
class Loop {
 public:
  explicit Loop(unsigned threads = 2);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // The server lives as long as the loop.
  FakeServer& serve(Script script, uint16_t echo_port = 0, const std::string& address = "127.0.0.1");

  // Runs the coroutine on a strand of the loop, as a test run does with each probe, and waits for it.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<FakeServer>> servers_;
  std::vector<std::thread> threads_;
};

// A port on 127.0.0.1 that nobody listens on (bound once, then closed).
uint16_t closed_port();

}  // namespace qj::testing
