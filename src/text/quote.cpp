#include "text/quote.hpp"

#include <charconv>
#include <cstdint>

#include "text/utf8.hpp"

namespace qj {

namespace {

// Characters a debug print shows as \u{..}: control and format characters, line and paragraph
// separators, and spaces other than the plain blank.
bool is_unprintable(char32_t c) {
  // Covers the C0 controls, DEL, the C1 controls and U+00A0.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  switch (c) {
    case 0xAD: case 0x034F: case 0x061C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return true;
    default: break;
  }
  return (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = utf8_step(s, i);
    if (!st.valid) {
      // Raw bytes go out unescaped, so the result keeps the same ill-formed bytes.
      out.append(s.substr(i, st.len));
      i += st.len;
      continue;
    }
    switch (st.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(st.cp)) {
          char hex[8];
          const auto r = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(st.cp), 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out += '}';
        } else {
          out.append(s.substr(i, st.len));
        }
    }
    i += st.len;
  }
  out.push_back('"');
  return out;
}

}  // namespace qj
