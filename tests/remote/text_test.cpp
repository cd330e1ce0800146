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
  // C1 characters in UTF-8: the string introducers, their terminator and another control.
  const std::string DCS8 = "\xc2\x90", SOS8 = "\xc2\x98", OSC8 = "\xc2\x9d", PM8 = "\xc2\x9e", APC8 = "\xc2\x9f",
                    ST8 = "\xc2\x9c", NEL8 = "\xc2\x85";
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
      {ESC + "]0;title" + ESC + "\\after", "after"},  // OSC ended by ESC and backslash
      {ESC + "]8;;http://x" + ESC + "\\link" + ESC + "]8;;" + ESC + "\\ on", "link on"},
      {ESC + "]2;t\xc2\x9c" "after", "after"},   // ... nor by its one-character form
      {ESC + "\rx", "\nx"},                    // ESC then CR: the CR still becomes a line feed
      {ESC + ESC + "[31mx", "x"},              // second ESC starts a new sequence
      {ESC + "(ğx", "x"},                      // the selected set is one whole character
      {"t\tab\x01z", "t\tab\x01z"},            // other control characters stay
      {"Ğüşiöç\n\n\nson", "Ğüşiöç\n\nson"},
      // String sequences go whole, up to their terminator: device control, start of string, privacy
      // message, application program command.
      {"a" + ESC + "Pq#0;2;0;0;0#0~~@@" + ESC + "\\b", "ab"},
      {"a" + ESC + "X gizli metin" + ESC + "\\b", "ab"},
      {"a" + ESC + "^gizli" + BEL + "b", "ab"},
      {"a" + ESC + "_Gf=100;AAAA" + ESC + "\\b", "ab"},
      {"a" + ESC + "P1$r0m", "a"},  // unfinished: eats to the end
      // ... or to the line end, when the terminator never comes: the next lines stay.
      {"once\n" + ESC + "_x\n1\n2", "once\n\n1\n2"},
      {"a" + ESC + "]0;t\r\nb", "a\n\nb"},
      {"a" + ESC + "Pq" + std::string(100, '#') + "\nb", "a\nb"},
      // Escapes inside a string belong to it: only its terminator ends it.
      {"a" + ESC + "Ptmux;" + ESC + ESC + "[31mx" + ESC + ESC + "[0m" + ESC + "\\b", "ab"},
      // The same strings in their one-character C1 forms.
      {"a" + OSC8 + "0;t" + BEL + "b", "ab"},
      {"a" + DCS8 + "q#0" + ESC + "\\b" + SOS8 + "s" + ST8 + "c" + PM8 + "p" + BEL + "d" + APC8 + "g" + BEL + "e",
       "abcde"},
      {"a" + OSC8 + "0;açık\nb", "a\nb"},
      {"a" + APC8 + "açık", "a"},
      {"a" + NEL8 + "b" + ST8 + "c", "a" + NEL8 + "b" + ST8 + "c"},  // other C1 characters stay
      // Bidirectional controls: embeddings, overrides, isolates (each a three-byte character).
      {"dosya\u202Etxt.exe", "dosyatxt.exe"},
      {"\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069x", "x"},
      {"a\u200Eb\u200Fc\u061Cd", "abcd"},  // the marks
      {"\u200D\u2029\u206A\u061B", "\u200D\u2029\u206A\u061B"},  // neighbours of those ranges stay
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
      {"x" + ESC + "]0;t" + ESC + "\\", "x", ""},               // OSC ended by ESC and backslash
      {"x" + ESC + "[" + std::string(70, '1'), "x", ""},         // over 64 bytes: given up, released
      {"x" + ESC + "[" + std::string(60, '1'), "x", ESC + "[" + std::string(60, '1')},
      {"no escape at all\r", "no escape at all\n", ""},
      // A string sequence waits for its terminator whatever letters its body holds.
      {"x" + ESC + "Pq#0;2", "x", ESC + "Pq#0;2"},
      {"x" + ESC + "]0;title", "x", ESC + "]0;title"},
      {"x" + ESC + "_Gf" + BEL + "y", "xy", ""},
      {"x" + ESC + "^gizli\xc2\x9cy", "xy", ""},
      // A long one keeps only its introducer: the body is dropped.
      {"x" + ESC + "P" + std::string(70, 'q'), "x", ESC + "P"},
      {"x" + ESC + "P" + std::string(70, 'q') + ESC, "x", ESC + "P" + ESC},  // the ESC may begin ESC "\"
      {"x\xc2\x9dtitle", "x", "\xc2\x9dtitle"},
      {"x" + ESC + "_y\nz", "x\nz", ""},  // ended by the line end
      {"x" + ESC + "7", "x7", ""},          // no sequence to wait for: the ESC alone goes
  };
  for (const auto& c : cases) {
    std::string carry;
    EXPECT_EQ(strip_ansi(carry, c.piece), c.ready) << c.piece;
    EXPECT_EQ(carry, c.carry) << c.piece;
  }
}

// A device control string in several pieces: nothing of its body or terminator shows.
TEST(StripAnsi, StringSequenceAcrossPieces) {
  std::string carry;
  std::string shown = strip_ansi(carry, "önce " + ESC + "Pq");
  for (int i = 0; i < 5; ++i) shown += strip_ansi(carry, "#0;2;0;0;0#1!40~-" + std::string(40, '~'));
  shown += strip_ansi(carry, ESC);
  shown += strip_ansi(carry, "\\ sonra\n");
  EXPECT_EQ(shown, "önce  sonra\n");
  EXPECT_EQ(carry, "");
}

// Whatever the pieces a text arrives in, the streaming cleaner shows what clean_output shows for the whole.
// Every way of cutting each text into three pieces at character borders (decoded pieces never split a
// character).
TEST(StripAnsi, EverySplitGivesTheWholeTextsResult) {
  const std::vector<std::string> texts = {
      "once\n" + ESC + "_x\n1\n2\nson\n",
      "a" + ESC + "Ptmux;" + ESC + ESC + "[31mkırmızı" + ESC + ESC + "[0m" + ESC + "\\b\n",
      "a" + ESC + "]52;c;" + std::string(80, 'Q') + BEL + "b\n",
      "a" + ESC + "P" + std::string(70, 'q') + ESC + "[1m" + std::string(10, 'q') + ESC + "\\b",
      "a" + ESC + "_" + std::string(70, 'g') + "\r\nb",
      "x\xc2\x9dtitle\xc2\x9cy \xc2\x90" + std::string(70, 'q') + "\nz",
      "ğ" + ESC + "[1;31mk" + ESC + "[0m ş" + ESC + "(Bt" + ESC + "7u\r\n" + ESC + "]0;t" + ESC + "\\v",
      ESC + "]8;;http://x" + ESC + "\\link" + ESC + "]8;;" + ESC + "\\ on\n\u202Eters\u200F",
  };
  auto border = [](const std::string& t, std::size_t i) {
    return i == t.size() || (static_cast<unsigned char>(t[i]) & 0xc0) != 0x80;
  };
  for (const std::string& text : texts) {
    const std::string whole = clean_output(text);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (!border(text, i)) continue;
      for (std::size_t j = i; j <= text.size(); ++j) {
        if (!border(text, j)) continue;
        std::string carry;
        std::string shown = strip_ansi(carry, text.substr(0, i));
        shown += strip_ansi(carry, text.substr(i, j - i));
        shown += strip_ansi(carry, text.substr(j));
        ASSERT_EQ(shown, whole) << "text: " << text << " split at " << i << ", " << j;
        ASSERT_EQ(carry, "") << "text: " << text << " split at " << i << ", " << j;
      }
    }
  }
}

// The stray introducer of a command's output, in the pieces it came in: nothing after it is lost.
TEST(StripAnsi, StrayIntroducerHidesNoLaterLine) {
  std::string numbers;
  for (int i = 1; i <= 100; ++i) numbers += std::to_string(i) + "\n";
  std::string carry;
  std::string shown = strip_ansi(carry, "once\n" + ESC + "_x\n");
  shown += strip_ansi(carry, numbers);
  shown += strip_ansi(carry, "son\n");
  EXPECT_EQ(shown, "once\n\n" + numbers + "son\n");
  EXPECT_EQ(terminal_text(shown), shown);
  // The same text read at once: by the cleaner and by the terminal's.
  EXPECT_EQ(clean_output("once\n" + ESC + "_x\n" + numbers + "son\n"), shown);
  EXPECT_EQ(terminal_text("once\n" + ESC + "_x\n" + numbers + "son\n"), shown);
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

// What the command line may print of a server's text: no escape sequence and no control character
// besides tab and line feed.
TEST(TerminalText, Table) {
  struct Case {
    std::string in, out;
  };
  const std::string CSI8 = "\xc2\x9b", OSC8 = "\xc2\x9d", ST8 = "\xc2\x9c";
  std::vector<Case> cases = {
      {"198.18.0.2:20000:u:p", "198.18.0.2:20000:u:p"},
      {ESC + "]0;sahte başlık" + BEL + "ilk", "ilk"},             // window title, BEL form
      {ESC + "]0;sahte başlık" + ESC + "\\ilk", "ilk"},          // window title, ESC-backslash form
      {ESC + "]52;c;Y3VybA==" + BEL + "x", "x"},                // clipboard write
      {ESC + "[2J" + ESC + "[H" + "x", "x"},                    // screen clear, cursor home
      {ESC + "[?1049h" + ESC + "[38;2;1;2;3mx", "x"},           // private modes, colours
      {ESC + "[2~x", "x"},                                      // final byte other than a letter
      {ESC + "c" + "x", "x"},                                   // full reset
      {ESC + "7x" + ESC + "8", "x"},                            // cursor save and restore
      {ESC + "(0x" + ESC + "#8", "x"},                          // character set, screen test
      {ESC + "Pq#0;2;0;0;0" + ESC + "\\x", "x"},               // device control string
      {ESC + "_gizli" + BEL + "x", "x"},                        // application program command
      {CSI8 + "2Jx", "x"},                                      // C1 forms
      {OSC8 + "0;t" + ST8 + "x" + OSC8 + "0;u" + BEL + "y", "xy"},
      {"a\xc2\x85" "b\xc2\x9a" "c", "abc"},                   // other C1 controls
      {std::string("a\rb\x08" "c") + '\0' + "d\x07" "e\x7f" "\x0b" "f\x0c" "g\x1b" "\x01h", "abcdefgh"},  // C0, DEL
      {"t\tab\nğüşİÖÇ ✓ \xef\xbf\xbd", "t\tab\nğüşİÖÇ ✓ \xef\xbf\xbd"},  // tab, line feed, text
      {ESC + "[31", ""},                                        // unfinished: nothing of it
      {ESC + "]0;açık kalan", ""},
      {ESC + "[1\n2m", "\n2m"},                                 // a control ends the sequence early
      {"\xc2\x90" "q#0" + ST8 + "a\xc2\x98" "s" + BEL + "b\xc2\x9e" "p" + ST8 + "c\xc2\x9f" "a" + ST8, "abc"},  // C1 strings
      {"ip \u202E1.2.3.4\u202C \u2066x\u2069", "ip 1.2.3.4 x"},  // bidirectional controls
      {"a\u200Eb\u200Fc\u061Cd", "abcd"},
      {ESC + "_x\n1\n" + OSC8 + "0;t\r\n2", "\n1\n\n2"},  // a string never ended stops at the line end
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.in), c.out) << "input: " << c.in;
}

TEST(ShortenedListing, CountsWhatIsLeftOut) {
  EXPECT_EQ(shortened_listing({}, "adres"), "");
  EXPECT_EQ(shortened_listing({"a", "b"}, "adres"), "a, b");
  std::vector<std::string> items;
  for (std::size_t i = 0; i < kListingShown; ++i) items.push_back(std::to_string(i));
  const std::string whole = shortened_listing(items, "adres");
  EXPECT_TRUE(whole.ends_with(", 19")) << whole;
  items.push_back("20");
  items.push_back("21");
  EXPECT_EQ(shortened_listing(items, "adres"), whole + " … ve 2 adres daha");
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
