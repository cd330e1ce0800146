#pragma once
// The read-only side of a server: the connection test (commands run, which system, root or not), the status
// refresh, and the proxy-list read both of them end with. The text parts are apart for tests.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/job.hpp"
#include "remote/ssh.hpp"
#include "remote/types.hpp"

namespace qj {

// The one command line of the connection test: user id, kernel line and the system's pretty name.
extern const std::string_view info_probe_command;

// What the connection test reads from the probe's output.
struct InfoProbe {
  bool ran = false;      // "QJ_OK_" somewhere: commands run at all
  bool root = false;     // "QJ_OK_0": uid 0
  std::string os_name;   // QJ_OS value, or empty
  std::string kernel;    // the first line beginning with "Linux", or empty
};
InfoProbe read_info_probe(std::string_view output);

// "{kind} kurulumu: {state} · {count} proxy · {protocol} · {auth}" for one installation of the status.
std::string installation_summary_line(const Installation& inst);

// For every installation of the status, reads its set's proxyler.txt and sends it as a list update. A read
// that fails or holds no complete block is passed over without a trace, and so are the reads that no longer
// fit before `deadline`.
asio::awaitable<void> read_proxy_lists(JobContext ctx, SshSession& session, const InstallStatus& status,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// After an operation that may have changed what the server runs: the status read again and sent as a
// status update (one without a status when the read fails or says nothing readable); returns what was sent.
asio::awaitable<std::optional<InstallStatus>> send_fresh_status(const JobContext& ctx, SshSession& session);

// The connection test and the status refresh end, whatever the server does, within this many seconds of
// their start (the connection included). Long enough for every step at its own limit: connecting (20),
// the status script (30) and the two lists (60 each).
inline constexpr uint32_t kStatusDeadlineSecs = 180;

}  // namespace qj
