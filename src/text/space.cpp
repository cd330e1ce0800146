/*
 * Trims and splits UTF-8 text at white space. The Unicode helpers decode one character at a time
 * with utf8_step and treat invalid bytes as ordinary text. trim_ascii works on bytes with the
 * string_view search functions.
 */
#include "text/space.hpp"

#include "text/utf8.hpp"

namespace qj {

namespace {

// Length of the white-space character at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const Utf8Step st = utf8_step(s, i);
  return st.valid && is_unicode_space(st.cp) ? st.len : 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the start of the last character (white space is at most three bytes long).
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The character starting at start must be white space and must end exactly at end. A stray
    // continuation byte or an ill-formed tail stops the trimming.
    if (start + space_at(text, start) != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n != 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // A non-space character advances one byte at a time. Its continuation bytes are never white
      // space, since utf8_step reports a lone continuation byte as invalid.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // Empty text, or text that is all white space, gives an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace qj
