#pragma once
// The command line's "check" action: test the proxies of a list file from this computer and print one
// line per list line and a totals line. The command-line mode routes the action word here.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "checker/probe.hpp"

namespace qj {

struct CheckOptions {
  std::optional<std::string> list_path;  // --list; absent means no lines
  bool ipv4 = false;                     // --kind ipv4, in any letter case
  bool socks5 = false;                   // --proto socks5
  std::optional<EchoService> echo;       // never set from the command line; local tests only
};

// Reads --list, --kind and --proto from the arguments that follow "--cli" (action word first). An option's
// value is the argument right after the first argument equal to the option word; the word as the last
// argument counts as absent. A --kind other than ipv4 and ipv6 is the command line's to refuse (run_cli);
// here it is the IPv6 test.
CheckOptions check_options_from_args(const std::vector<std::string>& args);

// The lines of a list file: split at line feeds, a carriage return before a line feed removed, blank lines
// kept. A missing, unreadable or non-UTF-8 file gives no lines.
std::vector<std::string> read_check_list(const std::string& path);

// Runs the test (concurrency 20, 10 s per proxy) on `executor` and waits for it, so the executor's
// context must be run by other threads. Writes the row lines and the totals to `out`; nothing goes to
// `err` today. Returns 1 when any row failed, else 0.
int run_check_action(asio::any_io_executor executor, const CheckOptions& options, std::ostream& out,
                     std::ostream& err);

// The printed forms, apart for tests.
std::string check_row_line(const CheckRow& row);
std::string check_totals_line(const CheckSummary& summary);

}  // namespace qj
