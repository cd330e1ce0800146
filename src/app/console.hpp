#pragma once
// The activity-log console: the bottom strip that follows one job. It draws from a snapshot copied under
// the job table's lock once per frame; nothing is locked while drawing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/job.hpp"
#include "ui/style.hpp"

namespace qj {

struct App;

// The console shows at most this much of a log: the tail of a longer one.
inline constexpr std::size_t kConsoleLogBytes = 600'000;
inline constexpr std::size_t kConsoleRecentJobs = 25;

struct RecentJob {
  std::string title;
  uint64_t job_id = 0;
  JobStatus status;
};

struct ConsoleSnapshot {
  uint64_t job_id = 0;
  JobStatus status;
  std::string title;
  std::string stage;
  float progress = 0.0f;
  uint64_t elapsed = 0;  // whole seconds
  std::string log;
  std::vector<RecentJob> recent_jobs;  // newest first
};

// The job the console shows: `console_job` while it is in the table, else the selected server's newest
// job, else none.
std::optional<ConsoleSnapshot> console_snapshot(JobTable& jobs, std::optional<uint64_t> console_job,
                                                std::optional<uint64_t> selected);

// "Sürüyor", "Başarılı", "Başarısız", "İptal edildi".
std::string_view status_word(JobStatus::Kind kind);
// "sürüyor", "başarılı", "başarısız", "iptal".
std::string_view picker_word(JobStatus::Kind kind);
Rgba status_colour(JobStatus::Kind kind);

// The colour a log line is shown in, decided on the line as logged.
Rgba log_line_colour(std::string_view line);
// The line as shown: without escape sequences, control characters (tab aside) and bidirectional
// controls, and symbols the monospace font lacks replaced by ASCII ("✅" "[OK]", "✗" "X", "✓" "+", "⚠" "!").
std::string log_line_display(std::string_view line);
// Start offsets of the rows of a log split at every "\n" (a trailing "\n" leaves a last, empty row).
std::vector<std::size_t> log_row_starts(std::string_view log);
// The log as the saved activity file holds it: every "\n" becomes "\r\n".
std::string log_file_text(std::string_view log);

// "Kaydı kaydet": the save dialog (no filter) suggesting "nerkoproxy-kayit.txt", then the log with CRLF
// line ends. Success says nothing; a write failure is reported as "Kaydedilemedi: {}", since a user who is
// told nothing believes the activity log was saved.
void save_console_log(App& app, const std::string& log);

// Draws the console (bar or panel) for the snapshot inside the current window.
void console_bar(App& app, const ConsoleSnapshot& snap);
void console_panel(App& app, const ConsoleSnapshot& snap);

}  // namespace qj
