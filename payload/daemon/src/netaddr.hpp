// IP addresses, prefixes and socket addresses: the small value types that the configuration, the
// access rules and the connection code share.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qjd {

// One IPv4 or IPv6 address. IPv4 is kept as such; an IPv4-mapped IPv6 address is folded into IPv4 so that
// a rule on 127.0.0.0/8 also catches ::ffff:127.0.0.1.
struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> b{};  // IPv4 uses the first four bytes

    bool operator==(const IpAddr&) const = default;
};

std::optional<IpAddr> parse_ip(std::string_view text);
std::string format_ip(const IpAddr& a);

// Folds ::ffff:a.b.c.d into a.b.c.d; other addresses are returned unchanged.
IpAddr unmap(const IpAddr& a);

// Addresses that must never be a proxy target whatever the rules say: 0.0.0.0/8 and :: reach the host
// itself on Linux, and multicast/broadcast have no place in a TCP proxy.
bool is_never_target(const IpAddr& a);

struct Prefix {
    IpAddr addr;
    int bits = 0;

    bool operator==(const Prefix&) const = default;
};
// "a.b.c.d", "a.b.c.d/n", "x::y", "x::y/n".
std::optional<Prefix> parse_prefix(std::string_view text);
bool prefix_contains(const Prefix& p, const IpAddr& a);

// A socket address: IP plus port.
struct Endpoint {
    IpAddr ip;
    uint16_t port = 0;
};
socklen_t to_sockaddr(const Endpoint& e, sockaddr_storage& out);
Endpoint from_sockaddr(const sockaddr* sa);
std::string format_endpoint(const Endpoint& e);  // 1.2.3.4:80, [::1]:80

// A listen address and port as a table key: the address's bytes, not its text. listen_key_hash also picks
// the worker that serves an address.
struct ListenKey {
    IpAddr ip;
    uint16_t port = 0;
    bool operator==(const ListenKey&) const = default;
};
struct ListenKeyHash {
    size_t operator()(const ListenKey& k) const noexcept;
};
size_t listen_key_hash(const Endpoint& e);

std::optional<uint16_t> parse_port(std::string_view text, bool allow_zero = false);

}  // namespace qjd
