#pragma once
// The command-line mode: "--cli" followed by an action word and options runs one server operation or
// one proxy test without a window and reports through standard output and the exit code (0, 1 or 2).
// It keeps nothing between runs: the connection is described by the options and QJ_PASS alone.

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/job.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

// `runtime` is the program's one runtime; `args` are the arguments after "--cli".
int run_cli(asio::any_io_executor runtime, const std::vector<std::string>& args);

// ---- reading the arguments (pure) ----

// The argument right after the first argument (the action word included) equal to `option`; empty when
// the option is missing or is the last argument.
std::string flag_value(const std::vector<std::string>& args, std::string_view option);

// Unsigned decimal with one optional leading "+" and nothing else, within 32 bits.
std::optional<uint32_t> cli_number(std::string_view text);

// --port: a 16-bit number of the same form, else 22.
uint16_t cli_port(std::string_view text);

// --kind: "ipv4" or "ipv6" in any letter case; without the option, the IPv6 set. Any other value is
// refused rather than read as one of the sets.
std::expected<AddressKind, std::string> cli_kind(const std::optional<std::string>& text);

// --action: start, stop, restart, logs, log_clear, rotation_status, uninstall; anything else refreshes.
ServiceAction cli_service_action(std::string_view text);

// --manage: "name" or "name:value" for the set of `kind`. The error names the bad part: an unknown or
// missing name, a value that is not a number in the set's range, a request the set does not have, an
// address no proxy could be reached on, auth_manual without user and password or with ones the proxies
// cannot take, a whitelist that is not a list of addresses. The user, password and addresses are sent
// trimmed, as the window sends them.
std::expected<ManageRequest, std::string> cli_manage_request(std::string_view text, AddressKind kind);

// The connection record: a new server with the options' host, port, user and login. `qj_pass` is QJ_PASS
// when set and valid UTF-8; `read_key` gives a key file's text (empty when unreadable). --hostkey pins the
// server's key as a stored one would.
Server cli_server(const std::vector<std::string>& args, const std::optional<std::string>& qj_pass,
                  const std::function<std::string(const std::string&)>& read_key);

// A key file's whole text when it is UTF-8, else empty.
std::string cli_key_text(const std::string& path);

// ---- what is printed (pure) ----

// The "[güncelleme]" lines of one message; empty for a message without a printed part.
std::string update_lines(const JobUpdate& update);

// The line printed once when the job log was cut under the follow loop.
extern const std::string_view log_cut_notice;

// Follows one job's log: what to print from the log as it stands now. Remembers how far it printed and a
// short tail of it, so that a log cut in the meantime is noticed even when it has grown past that point.
class LogFollower {
 public:
  std::string next(std::string_view log);

 private:
  std::size_t printed_ = 0;
  std::string tail_;  // the last bytes printed, at most kTail
  static constexpr std::size_t kTail = 64;
};

}  // namespace qj
