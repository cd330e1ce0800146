#pragma once
// The names of the records' enumerations, one table per enumeration in the order of its variants: the
// stored (and printed) variant names, which the records and the JSON reader and writer share, and the word
// the user reads for an address kind.

#include <array>
#include <cstddef>
#include <string_view>

#include "store/records.hpp"

namespace qj {

inline constexpr std::array<std::string_view, 2> kAddressKindNames = {"Ipv6", "Ipv4"};
inline constexpr std::array<std::string_view, 2> kProxyProtocolNames = {"Http", "Socks5"};
inline constexpr std::array<std::string_view, 4> kProxyAuthNames = {"Random", "Manual", "None", "Whitelist"};
inline constexpr std::array<std::string_view, 2> kAuthMethodNames = {"Password", "Key"};

// "Ipv6", "Socks5", "Whitelist", ...
constexpr std::string_view variant_name(AddressKind v) { return kAddressKindNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view variant_name(ProxyProtocol v) { return kProxyProtocolNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view variant_name(ProxyAuth v) { return kProxyAuthNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view variant_name(AuthMethod v) { return kAuthMethodNames[static_cast<std::size_t>(v)]; }

inline constexpr std::array<std::string_view, 2> kAddressKindWords = {"IPv6", "IPv4"};

// "IPv6" or "IPv4".
constexpr std::string_view kind_word(AddressKind kind) { return kAddressKindWords[static_cast<std::size_t>(kind)]; }

}  // namespace qj
