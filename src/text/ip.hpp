#pragma once
// The strict textual forms of an address, as the user types them and as servers print them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qj {

// Dotted quad: four decimal numbers 0-255, no leading zeros except a lone "0", nothing else.
std::optional<std::array<uint8_t, 4>> parse_ipv4_strict(std::string_view text);

// The standard IPv6 text form: hex groups of 1-4 digits, at most one "::" (standing for at least one group),
// an optional dotted quad in place of the last two groups; no zone, no brackets, no surrounding blanks.
std::optional<std::array<uint16_t, 8>> parse_ipv6_text(std::string_view text);

inline bool is_ipv4_text(std::string_view text) { return parse_ipv4_strict(text).has_value(); }
inline bool is_ipv6_text(std::string_view text) { return parse_ipv6_text(text).has_value(); }
inline bool is_ip_text(std::string_view text) { return is_ipv4_text(text) || is_ipv6_text(text); }

}  // namespace qj
