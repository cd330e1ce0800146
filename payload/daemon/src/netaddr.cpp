/*
 * Parses, formats, classifies and converts IP addresses, prefixes and endpoints between text, a
 * byte-array form and socket address structs. IPv4-mapped IPv6 addresses are collapsed to plain
 * IPv4 by unmap when text or a socket address is parsed, so one address has one form for
 * comparison and prefix matching. Listen keys are hashed with FNV-1a over the address bytes and
 * the port.
 */
#include "netaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qjd {

std::optional<IpAddr> parse_ip(std::string_view text) {
    // The length cap keeps the copy inside buf, and copying is needed because inet_pton wants a
    // null-terminated string, which a string_view need not be.
    if (text.empty() || text.size() > 45) return std::nullopt;
    char buf[64];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    IpAddr a;
    // IPv4 is tried first and fills only the first 4 bytes.
    if (inet_pton(AF_INET, buf, a.b.data()) == 1) return a;
    if (inet_pton(AF_INET6, buf, a.b.data()) == 1) {
        a.v6 = true;
        return unmap(a);
    }
    return std::nullopt;
}

std::string format_ip(const IpAddr& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.b.data(), buf, sizeof buf);
    return buf;
}

IpAddr unmap(const IpAddr& a) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The mapped form is ten zero bytes, then two 0xff bytes, then the IPv4 address in the last 4
    // bytes.
    if (!a.v6 || std::memcmp(a.b.data(), mapped, 12) != 0) return a;
    IpAddr r;
    std::memcpy(r.b.data(), a.b.data() + 12, 4);
    return r;
}

bool is_never_target(const IpAddr& a) {
    if (!a.v6) {
        return a.b[0] == 0 || a.b[0] >= 224;  // 0/8, multicast, reserved and broadcast
    }
    bool all_zero = true;
    for (auto x : a.b) all_zero = all_zero && x == 0;
    // Rejects the unspecified address :: and the ff00::/8 multicast range.
    return all_zero || a.b[0] == 0xff;
}

std::optional<Prefix> parse_prefix(std::string_view text) {
    auto slash = text.find('/');
    auto ip = parse_ip(text.substr(0, slash));
    if (!ip) return std::nullopt;
    // Without a slash the prefix covers one host: /32 or /128.
    Prefix p{*ip, ip->v6 ? 128 : 32};
    if (slash != std::string_view::npos) {
        auto bits = text.substr(slash + 1);
        // At most three digits, so n stays at or below 999 and cannot overflow before the range
        // check.
        if (bits.empty() || bits.size() > 3) return std::nullopt;
        int n = 0;
        for (char c : bits) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n > (ip->v6 ? 128 : 32)) return std::nullopt;
        // A mapped IPv4 address with an IPv6 length (::ffff:10.0.0.0/104) keeps its meaning.
        bool was_mapped = !ip->v6 && text.substr(0, slash).find(':') != std::string_view::npos;
        if (was_mapped) {
            if (n < 96) return std::nullopt;
            n -= 96;
        }
        p.bits = n;
    }
    return p;
}

bool prefix_contains(const Prefix& p, const IpAddr& a) {
    // Address families must match, so an IPv4 address never matches an IPv6 prefix.
    if (p.addr.v6 != a.v6) return false;
    // For bits = 20, full = 2 and rest = 4, so two bytes are compared whole and the third through
    // mask 0xf0.
    int full = p.bits / 8, rest = p.bits % 8;
    if (std::memcmp(p.addr.b.data(), a.b.data(), full) != 0) return false;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (p.addr.b[full] & mask) == (a.b[full] & mask);
}

socklen_t to_sockaddr(const Endpoint& e, sockaddr_storage& out) {
    // Zeroing leaves unset fields such as the IPv6 flow info and scope id at zero.
    std::memset(&out, 0, sizeof out);
    if (e.ip.v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&out);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(e.port);
        std::memcpy(&s->sin6_addr, e.ip.b.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(e.port);
    std::memcpy(&s->sin_addr, e.ip.b.data(), 4);
    return sizeof(sockaddr_in);
}

Endpoint from_sockaddr(const sockaddr* sa) {
    // Any other family returns a default-constructed Endpoint.
    Endpoint e;
    if (sa->sa_family == AF_INET6) {
        auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
        e.ip.v6 = true;
        std::memcpy(e.ip.b.data(), &s->sin6_addr, 16);
        e.ip = unmap(e.ip);
        e.port = ntohs(s->sin6_port);
    } else if (sa->sa_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(e.ip.b.data(), &s->sin_addr, 4);
        e.port = ntohs(s->sin_port);
    }
    return e;
}

std::string format_endpoint(const Endpoint& e) {
    // Brackets keep the port's colon apart from the colons inside an IPv6 address.
    if (e.ip.v6) return "[" + format_ip(e.ip) + "]:" + std::to_string(e.port);
    return format_ip(e.ip) + ":" + std::to_string(e.port);
}

namespace {

size_t hash_bytes(const uint8_t* p, size_t n, size_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

size_t ListenKeyHash::operator()(const ListenKey& k) const noexcept {
    // Only the bytes the family uses are hashed, and the port is chained on with h as the seed,
    // high byte first.
    size_t h = hash_bytes(k.ip.b.data(), k.ip.v6 ? 16 : 4);
    uint8_t port[2] = {uint8_t(k.port >> 8), uint8_t(k.port)};
    return hash_bytes(port, 2, h);
}

size_t listen_key_hash(const Endpoint& e) { return ListenKeyHash{}(ListenKey{e.ip, e.port}); }

std::optional<uint16_t> parse_port(std::string_view text, bool allow_zero) {
    // Five digits at most keeps n at or below 99999, so the 65535 check sees the true value.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + unsigned(c - '0');
    }
    if (n > 65535 || (n == 0 && !allow_zero)) return std::nullopt;
    return static_cast<uint16_t>(n);
}

}  // namespace qjd
