// Output cleaning: escape sequences (also split across pieces), blank-line runs, the line filter's step
// counter and result marks, and the script hooks' counters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/job.hpp"
#include "remote/text.hpp"

namespace qj {
namespace {

const std::string ESC = "\x1b";
const std::string BEL = "\x07";

TEST(CleanOutput, Table) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"a\r\nb", "a\n\nb"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\r\r\r\rb", "a\n\nb"},
      {ESC + "[1;32mOK" + ESC + "[0m", "OK"},
      {ESC + "]0;title" + BEL + " x", " x"},
      {ESC + "(Bx", "x"},
      {ESC + ")0x", "x"},
      {ESC + "(", ""},
      {ESC + "7x", "7x"},
      {"x" + ESC, "x"},
      {ESC + "[12", ""},                       // unfinished CSI eats to the end
      {"a" + ESC + "]0;no bel", "a"},          // unfinished OSC eats to the end
      {ESC + "\rx", "\nx"},                    // ESC then CR: the CR still becomes a line feed
      {ESC + ESC + "[31mx", "x"},              // second ESC starts a new sequence
      {ESC + "(ğx", "x"},                      // the selected set is one whole character
      {"t\tab\x01z", "t\tab\x01z"},            // other control characters stay
      {"Ğüşiöç\n\n\nson", "Ğüşiöç\n\nson"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_output(c.in), c.out) << "input: " << c.in;
}

TEST(StripAnsi, SequenceSplitAcrossPieces) {
  std::string carry;
  EXPECT_EQ(strip_ansi(carry, "abc " + ESC + "[3"), "abc ");
  EXPECT_EQ(carry, ESC + "[3");
  EXPECT_EQ(strip_ansi(carry, "1m def"), " def");
  EXPECT_EQ(carry, "");
}

TEST(StripAnsi, HoldBackRules) {
  struct Case {
    std::string piece, ready, carry;
  };
  std::vector<Case> cases = {
      {"x" + ESC, "x", ESC},                                     // lone ESC held back
      {"x" + ESC + "]0;", "x", ESC + "]0;"},                     // no letter or BEL yet
      {"x" + ESC + "[1m", "x", ""},                              // complete
      {"x" + ESC + "]0;t" + BEL, "x", ""},                       // OSC with its BEL
      {"x" + ESC + "[" + std::string(70, '1'), "x", ""},         // over 64 bytes: given up, released
      {"x" + ESC + "[" + std::string(60, '1'), "x", ESC + "[" + std::string(60, '1')},
      {"no escape at all\r", "no escape at all\n", ""},
  };
  for (const auto& c : cases) {
    std::string carry;
    EXPECT_EQ(strip_ansi(carry, c.piece), c.ready) << c.piece;
    EXPECT_EQ(carry, c.carry) << c.piece;
  }
}

TEST(StripAnsi, TildeSequenceWaitsForLetter) {
  std::string carry;
  EXPECT_EQ(strip_ansi(carry, "a" + ESC + "[2~b"), "a");  // "b" counts as the ending letter
  EXPECT_EQ(carry, "");
  EXPECT_EQ(strip_ansi(carry, "c" + ESC + "[2~"), "c");
  EXPECT_EQ(carry, ESC + "[2~");
  EXPECT_EQ(strip_ansi(carry, "1 2 Q"), "");  // removed up to and including the letter
}

TEST(FilterOutputLines, Table) {
  struct Case {
    std::string in, out, carry;
  };
  std::vector<Case> cases = {
      {"✓ x\ny ✓", "✓ x\n", "y ✓"},
      {"QJ_INST:/root/3proxy:1:5\n", "", ""},
      {"  QJ_META:/root/3proxy:LOG=on  \n", "", ""},
      {"[2/7] Paketler kuruluyor\n", "[2/7] Paketler kuruluyor\n", ""},
      {"[12/100] adim\n", "[12/100] adim\n", ""},
      {"[1000/2000] adim\n", "", ""},
      {"[1000/2000] adim ✓ tamam\n", "✓ tamam\n", ""},
      {"[ab] no slash\n", "", ""},
      {"   metin ✓ bitti   \n", "✓ bitti\n", ""},
      {"giriş ✅ KURULUM BAŞARILI!\n", "✅ Kurulum başarılı\n", ""},
      {"HATA: olmadı\n", "HATA: olmadı\n", ""},
      {"önce ✗ sonra ✅ son\n", "✅ son\n", ""},
      {"⚠ uyarı\r\n", "⚠ uyarı\n", ""},
      {"düz satır\n\n   \n", "", ""},
      {"a ✓\nb\nc ✗\n", "✓\n✗\n", ""},
  };
  for (const auto& c : cases) {
    std::string carry;
    EXPECT_EQ(filter_output_lines(carry, c.in), c.out) << c.in;
    EXPECT_EQ(carry, c.carry) << c.in;
  }
}

TEST(FilterOutputLines, LineCompletedByLaterPiece) {
  std::string carry;
  EXPECT_EQ(filter_output_lines(carry, "[3/"), "");
  EXPECT_EQ(filter_output_lines(carry, "9] adım"), "");
  EXPECT_EQ(filter_output_lines(carry, " bitti\nsonraki"), "[3/9] adım bitti\n");
  EXPECT_EQ(carry, "sonraki");
}

TEST(FindLogEnd, LastOccurrence) {
  EXPECT_EQ(find_log_end("a QJ_LOG_END b QJ_LOG_END"), 15u);
  EXPECT_EQ(find_log_end("QJ_LOG_EN"), std::nullopt);
  EXPECT_EQ(find_log_end(""), std::nullopt);
}

// ---- hooks, against a real job table ----

struct HookFixture : ::testing::Test {
  asio::io_context io;
  OpsContext ops;
  UpdateReceiver rx;
  JobContext ctx;
  void SetUp() override {
    auto made = make_ops_context(io.get_executor(), [] {});
    ops = made.first;
    rx = std::move(made.second);
    ctx = register_job(ops, 1, "t");
  }
  Job snapshot() {
    std::lock_guard lock(ops.jobs->mu);
    Job* j = find_job(ops.jobs->jobs, ctx.job_id);
    Job copy;
    copy.log = j->log;
    copy.progress = j->progress;
    return copy;
  }
  bool raised() { return ctx.cancel.value(); }
};

TEST_F(HookFixture, ManageCancelsOnSeventhRefusal) {
  ScriptOutputState st;
  for (int i = 0; i < 6; ++i) on_manage_output(ctx, st, "Gecersiz secim\n");
  EXPECT_FALSE(raised());
  on_manage_output(ctx, st, "Geçersiz seçim\n");  // the Turkish spelling does not count here
  EXPECT_FALSE(raised());
  on_manage_output(ctx, st, "x Gecersiz secim y\n");
  EXPECT_TRUE(raised());
  EXPECT_FLOAT_EQ(snapshot().progress, 0.7f);
}

TEST_F(HookFixture, ManageLogsOnlyKeptLines) {
  ScriptOutputState st;
  on_manage_output(ctx, st, ESC + "[32m✓ Şifreler yenilendi" + ESC + "[0m\r\nmenü\nQJ_ACT_OK\n");
  EXPECT_EQ(snapshot().log, "✓ Şifreler yenilendi\n");
}

TEST_F(HookFixture, DeployCountsBothSpellingsAndProgress) {
  ScriptOutputState st;
  for (int i = 0; i < 3; ++i) on_deploy_output(ctx, st, "Gecersiz secim\nGeçersiz seçim\n");
  EXPECT_FALSE(raised());
  EXPECT_EQ(st.line_count, 6u);
  float p = snapshot().progress;
  EXPECT_NEAR(p, 0.25f + 0.55f * (6.0f / 900.0f), 1e-6);
  on_deploy_output(ctx, st, "Gecersiz secim\n");
  EXPECT_TRUE(raised());
}

TEST_F(HookFixture, DeployProgressCapsAtPointEightAndEmptyPiecesDoNothing) {
  ScriptOutputState st;
  std::string many;
  for (int i = 0; i < 899; ++i) many += "x\n";
  on_deploy_output(ctx, st, many);
  EXPECT_LT(snapshot().progress, 0.8f);
  on_deploy_output(ctx, st, "\n\n\n\n");  // a blank run counts as two line feeds after cleaning
  EXPECT_EQ(st.line_count, 901u);
  EXPECT_FLOAT_EQ(snapshot().progress, 0.8f);
  on_deploy_output(ctx, st, ESC);  // held back: nothing to count
  EXPECT_EQ(st.line_count, 901u);
  EXPECT_FLOAT_EQ(snapshot().progress, 0.8f);
}

}  // namespace
}  // namespace qj
