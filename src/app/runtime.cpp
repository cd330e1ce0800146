#include "app/runtime.hpp"

#include <pthread.h>

namespace qj {

Runtime::Runtime() : io_(kWorkers), work_(asio::make_work_guard(io_)) {
  try {
    for (int i = 0; i < kWorkers; ++i) {
      workers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "qj-is");
        io_.run();
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // The probes first: a finished probe hands its result to a coroutine on the workers.
  probes_.stop();
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace qj
