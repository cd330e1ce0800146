#pragma once
// The threads that carry the probes of proxy test runs, each thread with an io_context of its own.
//
// A probe is a short chain of socket waits: the connection, one exchange for HTTP or three for SOCKS5, the
// answer. On one io_context shared by several threads every such completion is taken out of epoll by the
// thread waiting there and handed to another one, and each probe needs a strand between its socket and its
// time limit; with hundreds of probes in flight that hand-over cost more CPU than the probes' own work and
// added milliseconds to every exchange. Here a probe starts and ends on one thread.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace qj {

class ProbeThreads {
 public:
  static constexpr unsigned kThreads = 4;

  // Starts the threads; throws std::system_error when one cannot be started.
  explicit ProbeThreads(unsigned threads = kThreads);
  ~ProbeThreads();
  ProbeThreads(const ProbeThreads&) = delete;
  ProbeThreads& operator=(const ProbeThreads&) = delete;

  size_t size() const { return contexts_.size(); }
  // The context of thread `i` modulo the number of threads.
  asio::io_context& context(size_t i) { return *contexts_[i % contexts_.size()]; }

  // Stops the threads and waits for them. Probes still under way are dropped when this object goes;
  // whoever waits for them must not run any more.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace qj
