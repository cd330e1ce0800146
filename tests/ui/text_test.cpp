/*
 * These tests check the display and file helpers: relative ages and durations in Turkish, dates on
 * Turkey's calendar, random strings over a fixed alphabet, LF-to-CRLF conversion, and writing a
 * text file. Each test calls its helper with fixed inputs and compares exact strings. Only the
 * file test touches the disk, in a folder of its own under the temp directory, which it removes at
 * the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "ui/text.hpp"

namespace qj {
namespace {

TEST(RelativeTime, Boundaries) {
  const uint64_t now = 1'700'000'000;
  struct Case {
    uint64_t age;
    const char* want;
  } cases[] = {
      {0, "az önce"},          {59, "az önce"},         {60, "1 dk önce"},        {3599, "59 dk önce"},
      {3600, "1 sa önce"},     {86399, "23 sa önce"},   {86400, "1 gün önce"},    {10 * 86400 + 5, "10 gün önce"},
  };
  // Ages under 60 s read "az önce". Longer ages use whole minutes, hours or days, rounded down, so
  // 3599 s gives 59 dk.
  for (const auto& c : cases) EXPECT_EQ(relative_time(now - c.age, now), c.want) << c.age;
  // A time of 0 counts as unknown and shows "—".
  EXPECT_EQ(relative_time(0, now), "—");
  EXPECT_EQ(relative_time(now + 500, now), "az önce");  // a time in the future counts as now
}

TEST(FormatDuration, MinutesAndSeconds) {
  // Under a minute only seconds show; from then on minutes and seconds, never hours, so 3600 gives
  // "60 dk 0 sn".
  EXPECT_EQ(format_duration(0), "0 sn");
  EXPECT_EQ(format_duration(59), "59 sn");
  EXPECT_EQ(format_duration(60), "1 dk 0 sn");
  EXPECT_EQ(format_duration(125), "2 dk 5 sn");
  EXPECT_EQ(format_duration(3600), "60 dk 0 sn");
}

TEST(FormatDateTr, TurkeyTimeAndCalendar) {
  EXPECT_EQ(format_date_tr(0), "01.01.1970");
  // Dates shift by three hours (10800 s): 75599+10800=86399 is still 1 January, 75600 reaches
  // 86400, the next day. -10801 becomes -1, the last second of 1969.
  EXPECT_EQ(format_date_tr(75'599), "01.01.1970");  // 20:59:59 UTC is 23:59:59 in Turkey
  EXPECT_EQ(format_date_tr(75'600), "02.01.1970");  // 21:00 UTC is already the next day
  EXPECT_EQ(format_date_tr(951'782'400), "29.02.2000");  // 2000-02-29 00:00 UTC, a leap day
  EXPECT_EQ(format_date_tr(-10'801), "31.12.1969");
  EXPECT_EQ(format_date_tr(1'735'678'800), "01.01.2025");  // 2024-12-31 21:00 UTC
}

TEST(RandomString, LengthAndAlphabet) {
  EXPECT_EQ(random_string(0), "");
  const std::string s = random_string(20'000);
  ASSERT_EQ(s.size(), 20'000u);
  std::set<char> seen;
  for (char c : s) {
    ASSERT_NE(kRandomAlphabet.find(c), std::string_view::npos) << c;
    seen.insert(c);
  }
  // 20,000 uniform draws over 56 symbols miss one with a probability far below 1e-100.
  EXPECT_EQ(seen.size(), kRandomAlphabet.size());
  EXPECT_EQ(kRandomAlphabet.size(), 56u);
  // The alphabet leaves out l, o, I, O, 0 and 1.
  for (char bad : std::string("loIO01")) EXPECT_EQ(kRandomAlphabet.find(bad), std::string_view::npos);
  // Two calls in a row must differ.
  EXPECT_NE(random_string(32), random_string(32));
}

TEST(ToCrlf, LineEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\r\nb\nc", "a\r\nb\r\nc"},  // CRLF kept, LF converted, no end added to the last line
      {"", ""},
      {"\n", "\r\n"},
      {"a\rb\n", "a\rb\r\n"},  // a lone CR stays
      {"a\r\r\n", "a\r\r\n"},
      {"x\n\n", "x\r\n\r\n"},
  };
  // Only a lone LF gains a CR. Existing CRLF pairs and lone CRs stay, and no line end is added.
  for (const auto& c : cases) EXPECT_EQ(to_crlf(c.in), c.want) << c.in;
}

TEST(WriteTextFile, ReplacesAndReportsOsErrors) {
  const auto dir = std::filesystem::temp_directory_path() / ("qj-text-" + random_string(8));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.txt").string();
  std::string error;
  ASSERT_TRUE(write_text_file(path, "uzun bir metin", error));
  // The shorter second write must leave only "kısa", so the old content is not kept past its
  // length.
  ASSERT_TRUE(write_text_file(path, "kısa", error));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kısa");
  // A missing folder fails. error holds the OS message followed by "(os error N)".
  EXPECT_FALSE(write_text_file((dir / "yok" / "b.txt").string(), "x", error));
  EXPECT_EQ(error, "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qj
