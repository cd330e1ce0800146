/*
 * Pure string helpers: relative ages and durations in Turkish, a UTC+3 date, random credentials
 * drawn from the platform's random bytes, CRLF line ends, and a file write that turns the
 * platform's error into text. The one-argument relative_time reads the system clock and passes it
 * to the two-argument form.
 */
#include "ui/text.hpp"

#include <chrono>
#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace qj {

std::string relative_time(uint64_t unix_time, uint64_t now) {
  if (unix_time == 0) return "—";
  // A future time gives age 0 instead of wrapping the unsigned subtraction. Example: age 7300 is
  // under 86400, and 7300 / 3600 = 2 gives "2 sa önce".
  const uint64_t age = now > unix_time ? now - unix_time : 0;
  if (age < 60) return "az önce";
  if (age < 3600) return fmt::format("{} dk önce", age / 60);
  if (age < 86400) return fmt::format("{} sa önce", age / 3600);
  return fmt::format("{} gün önce", age / 86400);
}

std::string relative_time(uint64_t unix_time) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return relative_time(unix_time, secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

std::string format_duration(uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} sn", seconds);
  return fmt::format("{} dk {} sn", seconds / 60, seconds % 60);
}

std::string format_date_tr(int64_t unix_time) {
  using namespace std::chrono;
  // Turkey keeps UTC+3 all year; floor() so that times before 1970 land on the right day too.
  const sys_seconds t{seconds{unix_time + 10800}};
  // Example: 75600 (21:00 UTC, 1 January 1970) plus 10800 is 86400, so the date is 02.01.1970.
  const year_month_day ymd{floor<days>(t)};
  return fmt::format("{:02}.{:02}.{}", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                     static_cast<int>(ymd.year()));
}

std::string random_string(std::size_t length) {
  std::string out;
  out.reserve(length);
  const unsigned n = static_cast<unsigned>(kRandomAlphabet.size());
  // Rejection sampling keeps every symbol equally likely: 256 is not a multiple of 56.
  const unsigned limit = 256 - 256 % n;
  unsigned char buf[256];
  while (out.size() < length) {
    if (!platform::random_bytes(buf, sizeof buf)) throw std::runtime_error("rastgele sayı üreteci çalışmadı");
    for (std::size_t i = 0; i < sizeof buf && out.size() < length; ++i) {
      if (buf[i] < limit) out.push_back(kRandomAlphabet[buf[i] % n]);
    }
  }
  return out;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the "\n" writes "\r\n"
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

bool write_text_file(const std::string& path, std::string_view bytes, std::string& error) {
  if (auto written = platform::write_file(path, bytes); !written) {
    error = written.error().text;
    return false;
  }
  return true;
}

}  // namespace qj
