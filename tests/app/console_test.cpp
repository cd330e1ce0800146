// The console's snapshot and the way it shows log lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/console.hpp"
#include "app_fixture.hpp"
#include "ui/text.hpp"

namespace qj {
namespace {

using testing::AppFixture;
using testing::server;

// Checks which job console_snapshot picks. An empty table yields nothing for any arguments. Once
// jobs exist, the second argument (the console's own job id) wins when that id is still in the
// table. Otherwise the third argument (the selected server) supplies that server's newest job.
// Server 3 has no jobs, so even the fallback yields nothing there.
TEST(ConsoleSnapshot, WhichJobIsShown) {
  AppFixture f({server(1, "a", "h"), server(2, "b", "i")});
  JobTable& t = *f.app.ops.jobs;
  EXPECT_FALSE(console_snapshot(t, std::nullopt, std::nullopt));
  EXPECT_FALSE(console_snapshot(t, std::nullopt, 1));
  auto a1 = register_job(f.app.ops, 1, "a1");
  auto b1 = register_job(f.app.ops, 2, "b1");
  auto a2 = register_job(f.app.ops, 1, "a2");
  EXPECT_FALSE(console_snapshot(t, std::nullopt, std::nullopt));   // nothing chosen, nothing selected
  EXPECT_EQ(console_snapshot(t, std::nullopt, 1)->title, "a2");    // the selected server's newest job
  EXPECT_EQ(console_snapshot(t, b1.job_id, 1)->title, "b1");       // the console's own job wins
  EXPECT_EQ(console_snapshot(t, 999, 2)->title, "b1");             // a job gone from the table falls back
  EXPECT_FALSE(console_snapshot(t, 999, 3));
  (void)a1;
  (void)a2;
}

// Thirty jobs are registered on one server, so the recent list is expected to be trimmed. Job 3
// falls outside the kept window, yet it can still be shown when asked for by id.
TEST(ConsoleSnapshot, CopiesStatusStageAndRecentJobs) {
  AppFixture f({server(1, "a", "h")});
  std::vector<JobContext> ctxs;
  for (int i = 0; i < 30; ++i) ctxs.push_back(register_job(f.app.ops, 1, "iş " + std::to_string(i)));
  // Stage text and progress set on a running job must reach the snapshot unchanged while its
  // status stays running.
  set_stage(ctxs[29], "Durum okunuyor", 0.7f);
  finish_job(ctxs[3], JobStatus::failed("olmadı"));
  auto snap = console_snapshot(*f.app.ops.jobs, ctxs[29].job_id, std::nullopt);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->stage, "Durum okunuyor");
  EXPECT_FLOAT_EQ(snap->progress, 0.7f);
  EXPECT_TRUE(snap->status.is_running());
  // Of 30 jobs only 25 are kept, newest first: "iş 29" down to "iş 5" (29 − 5 + 1 = 25), so jobs 0
  // to 4 are dropped.
  ASSERT_EQ(snap->recent_jobs.size(), 25u);
  EXPECT_EQ(snap->recent_jobs.front().title, "iş 29");
  EXPECT_EQ(snap->recent_jobs.back().title, "iş 5");
  auto failed = console_snapshot(*f.app.ops.jobs, ctxs[3].job_id, std::nullopt);
  EXPECT_EQ(failed->status, JobStatus::failed("olmadı"));
  // For a failed job the stage shows the failed status word rather than any stage text, and
  // elapsed is expected to be 0.
  EXPECT_EQ(failed->stage, "Başarısız");
  EXPECT_EQ(failed->elapsed, 0u);
}

// The snapshot's log is a tail of at most 600,000 bytes, and its cut point moves forward to the
// next UTF-8 boundary.
TEST(ConsoleSnapshot, LogTailBounds) {
  struct Case {
    std::string log;
    std::size_t want_size;
  };
  // For "xş" plus 599,999 bytes (600,002 in all), the cut at 2 lands on the second byte of "ş", so
  // it moves to 3 and leaves 599,999 bytes.
  const std::string big(600'000, 'a');
  // "ş" is two bytes: a cut at 600,001 - 600,000 = 1 falls inside it and moves to the next boundary.
  std::vector<Case> cases = {
      {big, 600'000},
      {"b" + big, 600'000},
      {"ş" + std::string(599'999, 'a'), 599'999},
      {"xş" + std::string(599'999, 'a'), 599'999},
      {"", 0},
  };
  // Each case gets a fresh fixture, so logs from earlier cases never add to the length being
  // checked.
  for (const auto& c : cases) {
    AppFixture f({server(1, "a", "h")});
    auto ctx = register_job(f.app.ops, 1, "iş");
    append_log(ctx, c.log);
    auto snap = console_snapshot(*f.app.ops.jobs, ctx.job_id, std::nullopt);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->log.size(), c.want_size);
    // The kept text must be a suffix of what was logged: trimming happens only at the front.
    EXPECT_TRUE(c.log.ends_with(snap->log));
  }
}

// log_line_colour picks red, green or grey from a line's content. log_line_display swaps some
// symbols for ASCII and drops escape sequences, bidi controls and BEL while keeping tabs. "✖"
// colours red only at the start of a line and is never replaced. A line holding both a success
// word and "✗" comes out red.
TEST(ConsoleLines, ColourAndShownText) {
  const Rgba red{248, 113, 113, 255}, green{52, 211, 153, 255}, grey{213, 219, 227, 255};
  struct Case {
    const char* line;
    Rgba colour;
    const char* shown;
  } cases[] = {
      {"✗ Bağlantı reddedildi", red, "X Bağlantı reddedildi"},
      {"✅ Kurulum başarılı", green, "[OK] Kurulum başarılı"},
      {"HATA: disk dolu", red, "HATA: disk dolu"},
      {"✖ durdu", red, "✖ durdu"},
      {"a ✖ b", grey, "a ✖ b"},
      {"Test BAŞARILI ✓", green, "Test BAŞARILI +"},
      {"⚠ uyarı, başarılı değil ✗", red, "! uyarı, başarılı değil X"},
      {"Sunucuya bağlanılıyor: 10.0.0.1:22 (root)", grey, "Sunucuya bağlanılıyor: 10.0.0.1:22 (root)"},
      {"", grey, ""},
      // A server's text that reached the log uncleaned shows neither its controls nor its reordering.
      {"arayüz: eth0\u202E0.0.0.1\u202C \x1b[31mkırmızı\x1b[0m\x07", grey, "arayüz: eth00.0.0.1 kırmızı"},
      {"\u2066✗\u2069 \x1bP1$r\x1b\\son\tsekme", red, "X son\tsekme"},
  };
  for (const auto& c : cases) {
    // Streaming the line names the failing case in the test output.
    EXPECT_EQ(log_line_colour(c.line), c.colour) << c.line;
    EXPECT_EQ(log_line_display(c.line), c.shown) << c.line;
  }
}

// log_row_starts returns the byte offset of each row, so "a\nbc\n" gives 0, then 2 after "a\n",
// then 5 after "bc\n". log_file_text turns each "\n" into "\r\n" even after an existing "\r".
TEST(ConsoleLines, RowsAndSavedText) {
  EXPECT_EQ(log_row_starts(""), (std::vector<std::size_t>{0}));
  EXPECT_EQ(log_row_starts("a\nbc\n"), (std::vector<std::size_t>{0, 2, 5}));  // a trailing "\n" leaves an empty row
  EXPECT_EQ(log_row_starts("a\n\nb"), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(log_file_text("a\nb\r\nc"), "a\r\nb\r\r\nc");  // every "\n", as logged
}

// Each status kind has a fixed word and colour. The picker uses its own shorter lowercase words,
// so "İptal edildi" becomes "iptal".
TEST(ConsoleWords, StatusWordsAndColours) {
  using K = JobStatus::Kind;
  EXPECT_EQ(status_word(K::Running), "Sürüyor");
  EXPECT_EQ(status_word(K::Ok), "Başarılı");
  EXPECT_EQ(status_word(K::Failed), "Başarısız");
  EXPECT_EQ(status_word(K::Cancelled), "İptal edildi");
  EXPECT_EQ(picker_word(K::Running), "sürüyor");
  EXPECT_EQ(picker_word(K::Ok), "başarılı");
  EXPECT_EQ(picker_word(K::Failed), "başarısız");
  EXPECT_EQ(picker_word(K::Cancelled), "iptal");
  EXPECT_EQ(status_colour(K::Running), (Rgba{23, 87, 255, 255}));
  EXPECT_EQ(status_colour(K::Ok), (Rgba{5, 150, 105, 255}));
  EXPECT_EQ(status_colour(K::Failed), (Rgba{220, 38, 38, 255}));
  EXPECT_EQ(status_colour(K::Cancelled), (Rgba{194, 119, 10, 255}));
}

}  // namespace
}  // namespace qj

namespace qj {
namespace {

// save_console_log asks the save dialog for a path with a suggested name and a false flag. A
// cancelled dialog writes nothing and posts no notice. A successful save writes CRLF text and
// stays silent. A failed write posts one notice carrying the OS error text, with ok set to false.
TEST(ConsoleSaveLog, SilentOnSuccessReportsFailure) {
  AppFixture f;
  // The random suffix keeps concurrent runs out of each other's directory, and the directory is
  // removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("qj-console-" + random_string(8));
  std::filesystem::create_directories(dir);
  f.rec.save_dialog_answer = std::nullopt;
  save_console_log(f.app, "a\n");
  ASSERT_EQ(f.rec.save_dialog_calls.size(), 1u);
  EXPECT_EQ(f.rec.save_dialog_calls[0], std::make_pair(std::string("nerkoproxy-kayit.txt"), false));
  const std::string path = (dir / "kayit.txt").string();
  f.rec.save_dialog_answer = path;
  save_console_log(f.app, "bir\niki\n");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bir\r\niki\r\n");
  EXPECT_TRUE(f.app.notices.empty());
  // "yok" is never created, so opening the file inside it must fail.
  f.rec.save_dialog_answer = (dir / "yok" / "kayit.txt").string();
  save_console_log(f.app, "x");
  ASSERT_EQ(f.app.notices.size(), 1u);
  EXPECT_EQ(f.app.notices[0].text, "Kaydedilemedi: No such file or directory (os error 2)");
  EXPECT_FALSE(f.app.notices[0].ok);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qj
