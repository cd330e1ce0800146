/*
 * Decodes and encodes UTF-8 around one step function. utf8_step classifies what starts at a
 * position, and the checking, lossy and chunked helpers advance by its len. An invalid step's len
 * covers the maximal ill-formed subpart, so utf8_lossy emits one U+FFFD per part.
 * decode_utf8_chunk keeps a cut-off tail in the caller's carry string between calls.
 */
#include "text/utf8.hpp"

#include <algorithm>

namespace qj {

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {true, false, 1, b0};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1 and F5-FF bytes, and lone continuation bytes, are each a one-byte ill-formed part.
    return {false, false, 1, 0};
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The text ends inside a correct beginning after k bytes: E2 82 at the end gives len 2, marked
    // incomplete.
    if (pos + k >= s.size()) return {false, true, k, 0};
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // A wrong byte ends the part before it, so that byte is read again as the start of the next
    // step. E2 41 gives one U+FFFD, then 'A'.
    if (b < l || b > h) return {false, false, k, 0};
    value = (value << 6) | (b & 0x3F);
  }
  return {true, false, need, value};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the full step.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step st = utf8_step(s, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step st = utf8_step(bytes, i);
    if (st.valid)
      out.append(bytes.substr(i, st.len));
    else
      out.append(kReplacementChar);
    i += st.len;
  }
  return out;
}

std::string decode_utf8_chunk(std::string& carry, std::string_view chunk) {
  carry.append(chunk);
  std::size_t take = carry.size();
  for (std::size_t i = 0; i < carry.size();) {
    const Utf8Step st = utf8_step(carry, i);
    if (st.valid) {
      i += st.len;
      continue;
    }
    // The first fault decides: a cut-off tail waits for the next piece, an ill-formed part means the whole
    // buffer is decoded now.
    if (st.incomplete) take = i;
    break;
  }
  std::string out = utf8_lossy(std::string_view(carry).substr(0, take));
  carry.erase(0, take);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t next_char_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  // min keeps a pos that was already past the end at text.size().
  return std::min(pos, text.size());
}

void drop_utf8_bom(std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
}

}  // namespace qj
