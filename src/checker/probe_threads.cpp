/*
 * Builds one io_context per thread, each held open by a work guard so run() does not return while
 * it has nothing to do; stop(), which the destructor also calls, takes the guards away, stops
 * every context and joins the threads.
 */
#include "checker/probe_threads.hpp"

#include <pthread.h>

namespace qj {

ProbeThreads::ProbeThreads(unsigned threads) {
  const unsigned count = threads == 0 ? 1 : threads;
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each context, which the hint lets asio know.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  try {
    for (auto& context : contexts_) {
      threads_.emplace_back([c = context.get()] {
        pthread_setname_np(pthread_self(), "qj-probe");
        c->run();
      });
    }
  } catch (...) {
    // When a later thread fails to start, the earlier ones are already running; stop() joins them
    // before rethrowing, because a joinable std::thread that is destroyed ends the program.
    stop();
    throw;
  }
}

ProbeThreads::~ProbeThreads() { stop(); }

void ProbeThreads::stop() {
  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace qj
