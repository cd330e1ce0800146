#pragma once
// Text helpers of the window that keep no state and draw nothing: ages, durations, dates, generated
// credentials and the line ends of files written for the user.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qj {

// How long ago a Unix time was, against `now` (Unix seconds): "—" for 0 (nothing recorded), "az önce",
// "{} dk önce", "{} sa önce", "{} gün önce". A time in the future counts as now.
std::string relative_time(uint64_t unix_time, uint64_t now);
// The same against the system clock.
std::string relative_time(uint64_t unix_time);

// "{} sn" up to 59 seconds, else "{} dk {} sn".
std::string format_duration(uint64_t seconds);

// The calendar date at UTC+3 as "DD.MM.YYYY".
std::string format_date_tr(int64_t unix_time);

// The 56 symbols generated credentials are made of: no l, o, I, O, 0 or 1, which users misread.
inline constexpr std::string_view kRandomAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// `length` symbols, each uniform over kRandomAlphabet, from the operating system's cryptographic source.
std::string random_string(std::size_t length);

// Line ends of a text file for the user: every "\r\n" first becomes "\n", then every "\n" becomes "\r\n";
// a lone "\r" stays as it is.
std::string to_crlf(std::string_view text);

// Writes the bytes to `path`, replacing a file that is there (platform::write_file: on Linux a new file is
// readable by its owner only, as the lists hold credentials). The error is the system's message for its
// code followed by " (os error N)".
bool write_text_file(const std::string& path, std::string_view bytes, std::string& error);

}  // namespace qj
