#pragma once
// Small text helpers of the proxy tester. Proxy lists and echo answers come from anywhere (pasted lists,
// files, whatever a proxy sends back), so white space is the Unicode kind and bytes that are not UTF-8
// are survived, never trusted.

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"   // is_valid_utf8
#include "store/records.hpp"  // trim_unicode: the one Unicode trim of the program

namespace qj {

// Parts of the text between runs of Unicode white space (no empty parts).
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The bytes as UTF-8 with every invalid sequence (each maximal invalid part) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The strict textual forms of an address: IPv4 dotted quad (no leading zeros) or RFC 4291 IPv6 (groups
// of one to four hex digits, at most one "::", an optional dotted quad at the end, no zone, no brackets).
bool is_ipv4_text(std::string_view text);
bool is_ipv6_text(std::string_view text);
inline bool is_ip_text(std::string_view text) { return is_ipv4_text(text) || is_ipv6_text(text); }

// Standard Base64 with '=' padding.
std::string base64_encode(std::string_view bytes);

}  // namespace qj
