#pragma once
// The program's one asynchronous runtime: an asio io_context run by 4 worker threads named "qj-is",
// created first in main and kept for the whole run. Jobs, proxy tests and SSH sessions run on it; the
// proxy tests' probes run on threads of their own beside it (`probes()`).

#include <asio.hpp>

#include "checker/probe_threads.hpp"

#include <optional>
#include <thread>
#include <vector>

namespace qj {

class Runtime {
 public:
  static constexpr int kWorkers = 4;

  // Starts the workers; throws std::system_error when a thread cannot be started.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  ProbeThreads& probes() { return probes_; }
  // Stops the probe threads and the workers and waits for them; what still runs is dropped with them.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  ProbeThreads probes_;
};

}  // namespace qj
