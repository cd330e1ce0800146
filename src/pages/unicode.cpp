/*
 * Lowers UTF-8 text one code point at a time. Each valid sequence is decoded with utf8_step,
 * mapped through lower_cp's fixed ranges and encoded again with append_utf8. Invalid bytes are
 * copied unchanged, and U+0130 becomes two code points.
 */
#include "pages/unicode.hpp"

#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace qj {

namespace {

// Maps one code point to its lower case from fixed ranges. In some blocks the case differs by 32
// or 80 ('A' 0x41 → 0x61, 0x401 → 0x451). In others, capitals and small letters alternate, so the
// capital's parity picks the range and it adds one. Anything outside these ranges is returned
// unchanged.
uint32_t lower_cp(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is left out of an otherwise contiguous +32 range.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // From 0x100 to 0x137 capitals are even (0x100 → 0x101), but from 0x139 to 0x148 they are odd
  // (0x139 → 0x13A), so each range checks its own parity.
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // Even code points in this block pair with the next one, except 0x482 to 0x489, which are
  // excluded from the pairing.
  if (c >= 0x460 && c <= 0x4FF && c % 2 == 0 && !(c >= 0x482 && c <= 0x489)) return c + 1;
  return c;
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  std::string out;
  // Most lowered text keeps its byte length, but U+0130 grows from two bytes to three, so the
  // output may outgrow this reserve.
  out.reserve(text.size());
  // i advances only by d.len, so the loop ends only if utf8_step reports a length of at least one
  // for every position.
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step d = utf8_step(text, i);
    if (!d.valid) {
      out.append(text.substr(i, d.len));  // bytes that are not UTF-8 pass through as they are
    } else if (d.cp == 0x130) {
      out += "i\xCC\x87";  // İ lowers to i followed by a combining dot above
    } else {
      append_utf8(out, lower_cp(static_cast<uint32_t>(d.cp)));
    }
    i += d.len;
  }
  return out;
}

}  // namespace qj
