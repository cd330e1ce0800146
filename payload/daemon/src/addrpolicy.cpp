#include "addrpolicy.hpp"

#include <cstring>

namespace qjd {

namespace {

// Function-local static, built on first use; set_exempt_targets replaces its whole contents, so
// there is no merging of lists.
std::vector<Prefix>& exempt() {
    static std::vector<Prefix> list;
    return list;
}

// Looks only at the first two bytes: 172.16/12 is tested as (a1 & 0xf0) == 16, so 172.31 passes
// (0x1f & 0xf0 = 0x10) and 172.32 does not; 100.127 is shared (0x7f & 0xc0 = 0x40), 100.128 is
// public.
TargetClass classify_v4(const uint8_t* b) {
    uint8_t a0 = b[0], a1 = b[1];
    if (a0 == 0) return TargetClass::Unspecified;
    if (a0 == 127) return TargetClass::Loopback;
    if (a0 == 10 || (a0 == 172 && (a1 & 0xf0) == 16) || (a0 == 192 && a1 == 168)) return TargetClass::Private;
    if (a0 == 100 && (a1 & 0xc0) == 64) return TargetClass::Shared;
    if (a0 == 169 && a1 == 254) return TargetClass::LinkLocal;
    if (a0 >= 224 && a0 < 240) return TargetClass::Multicast;
    if (a0 >= 240) return TargetClass::Reserved;
    return TargetClass::Public;
}

}  // namespace

std::optional<IpAddr> embedded_ipv4(const IpAddr& a) {
    if (!a.v6) return std::nullopt;
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    // The NAT64 pattern needs bytes 4 to 11 to be zero, so 64:ff9b:1::/48 is not unwrapped here
    // and falls to the Reserved test below.
    if (std::memcmp(a.b.data(), mapped, 12) != 0 && std::memcmp(a.b.data(), nat64, 12) != 0) return std::nullopt;
    IpAddr r;
    std::memcpy(r.b.data(), a.b.data() + 12, 4);
    return r;
}

TargetClass classify_target(const IpAddr& a) {
    if (!a.v6) return classify_v4(a.b.data());
    if (auto v4 = embedded_ipv4(a)) return classify_v4(v4->b.data());
    const auto& b = a.b;
    bool zero96 = true;
    // True only when the first 12 bytes are all zero, i.e. the address lies in ::/96.
    for (int i = 0; i < 12; ++i) zero96 = zero96 && b[i] == 0;
    if (zero96) {
        uint32_t low = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
        if (low == 0) return TargetClass::Unspecified;
        if (low == 1) return TargetClass::Loopback;
        return TargetClass::Reserved;  // IPv4-compatible form, long deprecated
    }
    if (b[0] == 0xff) return TargetClass::Multicast;
    // Masking the low bit accepts both fc and fd as the first byte.
    if ((b[0] & 0xfe) == 0xfc) return TargetClass::Private;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return TargetClass::LinkLocal;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return TargetClass::Private;  // site-local, deprecated
    if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 1)
        return TargetClass::Reserved;  // 64:ff9b:1::/48, NAT64 inside a private network
    return TargetClass::Public;
}

std::string_view target_class_name(TargetClass c) {
    switch (c) {
    case TargetClass::Public: return "public";
    case TargetClass::Unspecified: return "unspecified";
    case TargetClass::Loopback: return "loopback";
    case TargetClass::Private: return "private";
    case TargetClass::Shared: return "shared";
    case TargetClass::LinkLocal: return "link-local";
    case TargetClass::Multicast: return "multicast";
    case TargetClass::Reserved: return "reserved";
    }
    return "?";
}

void set_exempt_targets(std::vector<Prefix> prefixes) { exempt() = std::move(prefixes); }

bool is_exempt_target(const IpAddr& a) {
    for (const auto& p : exempt())
        if (prefix_contains(p, a)) return true;
    return false;
}

}  // namespace qjd
