#pragma once
// What one proxy test run shares between its tasks and whoever shows it (the window's proxy-test section
// or the command line): one row per input line, behind one mutex.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qj {

// Whole milliseconds of a probe. Kept as wide as the monotonic clock can ever need.
using LatencyMs = unsigned __int128;

// Decimal text of a latency (the standard library cannot print 128-bit numbers).
std::string latency_text(LatencyMs ms);

struct CheckRow {
  std::optional<LatencyMs> ms;  // set on success
  std::string label;            // proxy_key of the line, or the trimmed line when unreadable
  std::string ip;               // exit address seen by the echo service
  std::string warning;          // "Çıkış IPv6 değil" when an IPv6 proxy leaves over IPv4
  std::string error;            // failure message; empty while untested and on success
  bool ok = false;
  bool done = false;
  bool operator==(const CheckRow&) const = default;
};

// Guarded by `mutex`; shared by std::shared_ptr between the owner, the run and every task. Holders keep
// the lock only for short copies and updates.
struct CheckState {
  std::mutex mutex;
  std::vector<CheckRow> rows;
  // Positions of the rows in the order they became done, so that whoever shows a long run can take in
  // only what changed since its last look. Whoever fills `rows` anew clears it and bumps `generation`.
  std::vector<std::size_t> settled;
  uint64_t generation = 0;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<std::chrono::steady_clock::duration> elapsed;
  bool running = false;
  bool stop_requested = false;
};

struct CheckSummary {
  uint64_t tested = 0;   // rows that are done
  uint64_t working = 0;  // done and ok
  uint64_t failed = 0;   // tested - working
  bool operator==(const CheckSummary&) const = default;
};

CheckSummary summarize_results(const std::vector<CheckRow>& rows);

}  // namespace qj
