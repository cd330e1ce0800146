#pragma once
// Writes the data file off the window thread. The window hands over a copy of its Store after each
// stored change; one writer thread writes the copies strictly in the order given, and when several wait
// only the newest is written (an older copy would be replaced by it at once anyway). Failures are kept
// for the window to show, and the wake function asks it for a frame to show them in.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/records.hpp"

namespace qj {

class StoreSaver {
 public:
  using Writer = std::function<std::expected<void, std::string>(const Store&)>;

  // `wake` is called from the writer thread after a failed write.
  explicit StoreSaver(std::function<void()> wake);
  // Writes what is still waiting, then ends the writer thread.
  ~StoreSaver();
  StoreSaver(const StoreSaver&) = delete;
  StoreSaver& operator=(const StoreSaver&) = delete;

  // Queues `snapshot` to be written with `writer`; a copy queued earlier and not yet started is dropped.
  void submit(Store snapshot, Writer writer);
  // Returns once every copy submitted before the call is written (or dropped for a newer one).
  void finish();
  // The error texts of failed writes since the last call, oldest first.
  std::vector<std::string> take_failures();

 private:
  struct Pending {
    Store store;
    Writer writer;
    uint64_t seq = 0;
  };
  void run();

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable cv_;       // the writer waits for work or the end
  std::condition_variable done_cv_;  // finish() waits for `written_`
  std::optional<Pending> pending_;
  uint64_t submitted_ = 0;  // sequence number of the last submitted copy
  uint64_t written_ = 0;    // sequence number of the last copy written or dropped
  bool stopping_ = false;
  std::vector<std::string> failures_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace qj
