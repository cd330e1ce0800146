/*
 * Parses IPv4 and IPv6 text by hand into numeric groups. The IPv4 parser walks four dot-separated
 * decimal parts. The IPv6 parser collects hex groups before and after "::" and hands a trailing
 * dotted quad to the IPv4 parser as two 16-bit groups. It then places the tail groups at the end
 * of the eight, with zeros between.
 */
#include "text/ip.hpp"

#include "text/number.hpp"

namespace qj {

std::optional<std::array<uint8_t, 4>> parse_ipv4_strict(std::string_view t) {
  std::array<uint8_t, 4> out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Reading stops after four digits, so a long run like "00001" cannot overflow value and is
    // rejected as too long below.
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(t[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && t[start] == '0') return std::nullopt;  // "01" is not an octet here
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != t.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint16_t, 8>> parse_ipv6_text(std::string_view t) {
  // The groups before "::" and those after it; without "::" all are "before".
  std::array<uint16_t, 8> head{}, tail{};
  std::size_t heads = 0, tails = 0;
  bool gap = false;
  auto push = [&](unsigned group) {
    // More than eight groups in all fails, whichever side of the gap they are on.
    if (heads + tails == 8) return false;
    if (gap)
      tail[tails++] = static_cast<uint16_t>(group);
    else
      head[heads++] = static_cast<uint16_t>(group);
    return true;
  };
  std::size_t i = 0;
  if (t.starts_with("::")) {
    gap = true;
    i = 2;
  } else if (t.starts_with(":")) {
    return std::nullopt;
  }
  while (i < t.size()) {
    // One group, or a dotted quad that ends the text.
    std::size_t j = i;
    unsigned group = 0;
    while (j < t.size() && hex_digit(t[j]) >= 0 && j - i < 5) group = group * 16 + static_cast<unsigned>(hex_digit(t[j++]));
    if (j < t.size() && t[j] == '.') {
      const auto v4 = parse_ipv4_strict(t.substr(i));
      if (!v4 || !push(((*v4)[0] << 8) | (*v4)[1]) || !push(((*v4)[2] << 8) | (*v4)[3])) return std::nullopt;
      break;
    }
    if (j == i || j - i > 4 || !push(group)) return std::nullopt;
    i = j;
    if (i == t.size()) break;
    if (t[i] != ':') return std::nullopt;
    ++i;
    if (i < t.size() && t[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == t.size()) {
      return std::nullopt;  // a single ':' at the end
    }
  }
  // "::" stands for at least one zero group.
  if (gap ? heads + tails > 7 : heads != 8) return std::nullopt;
  std::array<uint16_t, 8> out{};
  for (std::size_t k = 0; k < heads; ++k) out[k] = head[k];
  // Tail groups go to the end: "1::2" gives 1,0,0,0,0,0,0,2.
  for (std::size_t k = 0; k < tails; ++k) out[8 - tails + k] = tail[k];
  return out;
}

}  // namespace qj
