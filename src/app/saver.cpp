#include "app/saver.hpp"

#include <exception>
#include <utility>

namespace qj {

StoreSaver::StoreSaver(std::function<void()> wake) : wake_(std::move(wake)), thread_([this] { run(); }) {}

StoreSaver::~StoreSaver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StoreSaver::submit(Store snapshot, Writer writer) {
  {
    std::lock_guard lock(mu_);
    pending_ = Pending{std::move(snapshot), std::move(writer), ++submitted_};
  }
  cv_.notify_all();
}

void StoreSaver::finish() {
  std::unique_lock lock(mu_);
  const uint64_t target = submitted_;
  done_cv_.wait(lock, [&] { return written_ >= target; });
}

std::vector<std::string> StoreSaver::take_failures() {
  std::lock_guard lock(mu_);
  return std::exchange(failures_, {});
}

void StoreSaver::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return pending_.has_value() || stopping_; });
    // Pending work is written even when stopping: the window's last change must reach the file.
    if (!pending_) return;
    Pending job = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    std::expected<void, std::string> saved;
    try {
      if (job.writer) saved = job.writer(job.store);
    } catch (const std::exception& e) {
      // A throwing writer must not end the thread and with it every later save.
      saved = std::unexpected(std::string(e.what()));
    }
    const bool failed = !saved.has_value();
    const uint64_t seq = job.seq;
    // The copy is freed outside the lock; it may be megabytes.
    job = Pending{};
    if (failed) {
      {
        std::lock_guard guard(mu_);
        failures_.push_back(saved.error());
      }
      // Before the copy counts as written, so that whoever waits in finish() also sees the wake.
      if (wake_) wake_();
    }
    lock.lock();
    written_ = seq;
    done_cv_.notify_all();
  }
}

}  // namespace qj
