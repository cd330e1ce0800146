#pragma once
// Remote commands: one session channel per command line, optional standard input, then a wait on output,
// deadline and cancel signal. Output is decoded as UTF-8 across chunk borders (decode_utf8_chunk) and
// capped.

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote/ssh.hpp"
#include "remote/watch.hpp"

namespace qj {

struct ExecOutput {
  std::string output;                  // stdout and stderr in arrival order
  std::optional<uint32_t> exit_status;  // none when the server reported none
  bool timed_out = false;
  bool cancelled = false;
};

// Called with every newly decoded piece of output (possibly empty), before it is added to the output.
using TextHook = std::function<void(std::string_view)>;

inline constexpr std::size_t kExecOutputCap = 4'000'000;   // beyond this the output is cut ...
inline constexpr std::size_t kExecOutputKeep = 2'000'000;  // ... to about its last this many bytes

// Runs `command`; the time limit counts from when the command and its standard input have been sent.
// Errors: "Oturum kanalı açılamadı: {}", "Komut gönderilemedi: {}", "Girdi gönderilemedi: {}", and the lost
// session's "Bağlantı koptu: {}" when the session ended under the command before the server closed its
// channel (the keep-alive rule gave it up, the server or the network dropped the connection) or had ended
// before it: a command whose end nobody saw has no result, whatever it printed before.
asio::awaitable<std::expected<ExecOutput, std::string>> ssh_exec_stream(SshSession& session, std::string command,
                                                                        std::string input, uint32_t limit_secs,
                                                                        std::optional<WatchReceiver> cancel,
                                                                        TextHook hook);

// No input, no cancel, no hook; the output whatever the exit status, or "Komut zaman aşımına uğradı ({} sn)",
// or the lost session's "Bağlantı koptu: {}".
asio::awaitable<std::expected<std::string, std::string>> exec_with_timeout(SshSession& session, std::string command,
                                                                           uint32_t limit_secs);

// "Bağlantı koptu: {}" with the reason a session was lost under a command.
std::string lost_session_text(std::string_view reason);

// The lost session's "Bağlantı koptu: {}" once the session has ended (given up by the keep-alive rule,
// dropped by the server or the network); nothing while it is up. An operation asks it before it reports
// success, since the steps whose failure it passes over may have been cut off with the connection.
std::optional<std::string> session_lost(const SshSession& session);

// Cuts an output longer than kExecOutputCap to its tail from (size - kExecOutputKeep), on a char boundary.
void cap_exec_output(std::string& output);

}  // namespace qj
