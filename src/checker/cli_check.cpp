/*
 * Runs the command line's proxy test from start to end. Options are picked out of the arguments,
 * the list file is split into lines, and check_all tests them on the given executor while the
 * calling thread blocks on a future. Only after that run has ended is the shared CheckState read,
 * under its mutex, into a private copy of the rows. That copy is then printed as one line per row
 * followed by the totals line.
 */
#include "checker/cli_check.hpp"

#include <iterator>
#include <memory>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "checker/run.hpp"
#include "platform/files.hpp"
#include "store/records.hpp"
#include "text/args.hpp"
#include "text/utf8.hpp"

namespace qj {
namespace {

constexpr uint64_t kCliConcurrency = 20;
constexpr uint64_t kCliTimeoutSeconds = 10;

}  // namespace

CheckOptions check_options_from_args(const std::vector<std::string>& args) {
  CheckOptions options;
  options.list_path = option_value(args, "--list");
  const std::optional<std::string> kind = option_value(args, "--kind");
  // No --kind, or any word other than ipv4, leaves the IPv6 test.
  options.ipv4 = kind && address_kind_from_word(*kind) == AddressKind::Ipv4;
  // An absent --proto compares unequal to "socks5", so it means HTTP.
  options.socks5 = option_value(args, "--proto") == "socks5";
  return options;
}

std::vector<std::string> read_check_list(const std::string& path) {
  auto read = platform::read_file(path);
  if (!read || !is_valid_utf8(*read)) return {};
  std::string text = std::move(*read);
  drop_utf8_bom(text);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Only a line ended by a line feed loses a trailing carriage return; the last, unterminated
    // line keeps it. Text "a\r\nb\n" gives "a" and "b", with no empty line after the final feed.
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.emplace_back(line);
  }
  return lines;
}

std::string check_row_line(const CheckRow& row) {
  std::string line = row.label;
  line += row.ok ? " ok=true" : " ok=false";
  line += " ms=";
  line += row.ms ? "Some(" + latency_text(*row.ms) + ")" : std::string("None");
  line += " ip=" + row.ip + " " + row.warning + " " + row.error + "\n";
  return line;
}

std::string check_totals_line(const CheckSummary& summary) {
  return "toplam=" + std::to_string(summary.tested) + " çalışan=" + std::to_string(summary.working) +
         " hatalı=" + std::to_string(summary.failed) + "\n";
}

int run_check_action(asio::any_io_executor executor, const CheckOptions& options, std::ostream& out,
                     std::ostream& err) {
  (void)err;
  std::vector<std::string> lines;
  if (options.list_path) lines = read_check_list(*options.list_path);

  auto state = std::make_shared<CheckState>();
  ProbeThreads probes;
  auto done = asio::co_spawn(executor,
                             check_all(probes, std::move(lines), state, kCliConcurrency, kCliTimeoutSeconds,
                                       options.ipv4, options.socks5, RepaintNotifier{}, options.echo),
                             asio::use_future);
  // get() also rethrows any exception that escaped check_all.
  done.get();

  std::vector<CheckRow> rows;
  {
    std::lock_guard lock(state->mutex);
    // Copied under the lock so that the formatting and writing below do not hold it.
    rows = state->rows;
  }
  std::string text;
  for (const auto& row : rows) text += check_row_line(row);
  const CheckSummary summary = summarize_results(rows);
  text += check_totals_line(summary);
  out << text;
  out.flush();
  return summary.failed > 0 ? 1 : 0;
}

}  // namespace qj
