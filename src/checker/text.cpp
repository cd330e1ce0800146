/*
 * Strict UTF-8 decoding through decode_at underlies split_unicode_whitespace, which cuts text at
 * Unicode white space into views of the input, and utf8_lossy, which copies valid sequences and
 * puts one replacement character for each maximal invalid part. Next to them are exact textual
 * tests for dotted IPv4 and IPv6 addresses, and padded base64 encoding.
 */
#include "checker/text.hpp"

#include <cstdint>

namespace qj {
namespace {

// Length of the valid UTF-8 sequence at `i` (its code point in `cp`), or 0 with `bad` set to the length of
// the maximal invalid part that one replacement character stands for.
size_t decode_at(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need = 0;
  // lo..hi is the allowed range of the first continuation byte; the lead-byte cases below narrow
  // it.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // With E0 a first continuation below A0 would be an overlong form, with ED one above 9F a
    // surrogate; with F0 below 90 it is overlong, with F4 above 8F it passes the largest code
    // point.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // At the end of the input: E2 82 as the last two bytes gives k = 2, so one replacement covers
    // both.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the first continuation byte has the narrowed range.
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // bad = k covers the lead byte and the good continuations before b, but not b, which is read
    // again as a new start: E2 41 gives bad = 1 and keeps the 'A'.
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return need + 1;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character starting at `i`, 0 when there is none.
size_t white_at(std::string_view s, size_t i) {
  char32_t cp = 0;
  size_t bad = 0;
  const size_t n = decode_at(s, i, cp, bad);
  return n != 0 && is_white(cp) ? n : 0;
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  // start is npos between tokens, so runs of white space yield no empty pieces.
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const size_t n = white_at(text, i);
    if (n != 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = decode_at(bytes, i, cp, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}


bool is_ipv4_text(std::string_view t) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    // The cap of four digits keeps value from overflowing; a fourth digit still fails the check
    // below.
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && t[i - digits] == '0') return false;  // "01" is not an octet here
    ++parts;
    // Exactly four octets with nothing after them: "1.2.3.4.5" fails here.
    if (parts == 4) return i == t.size();
    if (i >= t.size() || t[i] != '.') return false;
    ++i;
  }
}

bool is_ipv6_text(std::string_view t) {
  // Groups before and after an optional "::"; a dotted quad may take the place of the last two groups.
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (t.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == t.size()) return true;  // "::"
  } else if (t.starts_with(":")) {
    return false;
  }
  while (i < t.size()) {
    // One group, or a final dotted quad.
    size_t j = i;
    while (j < t.size() && hex(t[j]) && j - i < 5) ++j;
    if (j < t.size() && t[j] == '.') {
      if (!is_ipv4_text(t.substr(i))) return false;
      groups += 2;
      i = t.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == t.size()) break;
    if (t[i] != ':') return false;
    ++i;
    // A second ':' right after the first marks the one allowed "::"; "1::2::3" fails at the
    // second.
    if (i < t.size() && t[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == t.size()) break;  // trailing "::"
    } else if (i == t.size()) {
      return false;  // a single trailing ':'
    }
  }
  // "::" stands for at least one zero group.
  return compressed ? groups <= 7 : groups == 8;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest != 0) {
    // One leftover byte gives two characters and "==", two give three characters and "="; 4 input
    // bytes therefore become 8 characters.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qj
