#pragma once
// Cleaning of the installer's and management menu's terminal output before it reaches a job log: escape
// sequences out, carriage returns to line breaks, blank runs shortened, and for the scripts only the lines
// that carry a result mark or a step counter. The streaming variants keep a small carry between pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qj {

struct JobContext;

// Escape sequences (string sequences such as a device control string whole, in their ESC and their C1
// forms, up to their terminator or, when it never comes, up to the line end) and bidirectional controls
// removed, CR turned into LF, runs of line feeds cut to two. Pure.
std::string clean_output(std::string_view text);

// Streaming form of clean_output: `carry` keeps an unfinished escape tail (at most 64 bytes) for the next
// piece; returns what is ready now, cleaned, the same as clean_output gives for the whole text wherever it
// was split. A longer unfinished string sequence keeps only its introducer, so its body is dropped however
// many pieces it spans, up to its terminator or the line end; another longer tail is given up on (dropped).
std::string strip_ansi(std::string& carry, std::string_view piece);

// Keeps the finished lines of `text` (appended to `carry`) that carry a step counter or a result mark, each
// trimmed and ending with LF; an unfinished last line stays in `carry`.
std::string filter_output_lines(std::string& carry, std::string_view text);

// Remote text made safe for a terminal: escape and control sequences (CSI, OSC and the other string
// sequences ended by BEL or ESC "\\", or by the line end when they are never ended, two-character ESC forms,
// their C1 forms) removed, every other C0 or C1 control character and DEL dropped (only tab and line feed
// stay), and the bidirectional controls dropped. Pure.
std::string terminal_text(std::string_view text);

// How many entries of a long listing a job log shows before the count of the rest.
inline constexpr std::size_t kListingShown = 20;

// "a, b, c" for a short listing; a longer one shows its first kListingShown entries and then
// " … ve {n} {noun} daha", so that one log line stays short whatever the server holds.
std::string shortened_listing(const std::vector<std::string>& items, std::string_view noun);

// Byte index of the last "QJ_LOG_END", if any.
std::optional<std::size_t> find_log_end(std::string_view text);

// What the script hooks keep for one streaming command.
struct ScriptOutputState {
  std::string escape_carry;
  std::string line_carry;
  uint64_t line_count = 0;       // installer only: line feeds of the cleaned output
  uint64_t invalid_choices = 0;  // "Gecersiz secim" seen so far
};

// Text hook of the management menu run: logs the kept lines, keeps the progress at 0.7 or more, and raises
// the job's cancel signal once the menu has refused more than six answers.
void on_manage_output(const JobContext& ctx, ScriptOutputState& state, std::string_view piece);

// Text hook of the installer run: like on_manage_output, with progress from the number of cleaned lines
// (0.25 up to 0.8 at 900 lines) and the Turkish spelling of the refusal counted too.
void on_deploy_output(const JobContext& ctx, ScriptOutputState& state, std::string_view piece);

}  // namespace qj
