#pragma once
// A proxy test run: every line of a list probed concurrently, one result row per line in a shared
// CheckState. The window spawns check_all and draws the rows as they fill in; the command line waits for
// it. A run is not a job: no job table, no console log, only the rows and the elapsed time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "checker/check_state.hpp"
#include "checker/probe.hpp"
#include "checker/probe_threads.hpp"
#include "checker/proxy_line.hpp"

namespace qj {

// Asks the window for a new frame; empty for the command line.
using RepaintNotifier = std::function<void()>;

// Most probes in flight at once, whatever the setting says.
inline constexpr uint64_t kMaxCheckConcurrency = 500;

// The echo service of a run: IPv4-only for an IPv4 set, dual-stack for an IPv6 set, on port 80.
EchoService echo_for_run(bool ipv4);

// Probes in flight at once in a run: min(concurrency, 500), and 1 for 0.
size_t check_permits(uint64_t concurrency);

// Seconds one probe may take: the setting held to 2..60.
uint64_t clamp_probe_seconds(uint64_t seconds);

// One whole run; returns when every probe has ended and the state is final. The probes run on `threads`,
// which must outlive the run; the caller's executor only waits. At most check_permits(concurrency) probes
// are in flight, started in input order. `state` is reset at the start (rows replaced, stop request
// cleared). `notify` is called, from the probe threads, after every recorded row, and once at the end.
// `echo` replaces the echo service of echo_for_run (local tests and benchmarks only).
asio::awaitable<void> check_all(ProbeThreads& threads, std::vector<std::string> lines,
                                std::shared_ptr<CheckState> state, uint64_t concurrency, uint64_t timeout_seconds,
                                bool ipv4, bool socks5, RepaintNotifier notify = {},
                                std::optional<EchoService> echo = std::nullopt);

}  // namespace qj
