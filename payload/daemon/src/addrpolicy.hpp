// Which target addresses a proxy may connect to at all, whatever the access rules say: the server's own
// addresses, private networks behind it and special-use ranges are never reached through a proxy. This
// part is pure address arithmetic; the question "is this an address of this host right now" is asked of
// the kernel in hostaddrs.hpp.
#pragma once

#include "netaddr.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace qjd {

enum class TargetClass {
    Public,       // may be a proxy target (the host's own addresses are checked separately)
    Unspecified,  // 0.0.0.0/8, ::
    Loopback,     // 127.0.0.0/8, ::1
    Private,      // 10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10
    Shared,       // 100.64.0.0/10 (carrier-grade NAT)
    LinkLocal,    // 169.254.0.0/16, fe80::/10
    Multicast,    // 224.0.0.0/4, ff00::/8
    Reserved,     // 240.0.0.0/4 and broadcast, ::/96 (IPv4-compatible), 64:ff9b:1::/48 (local NAT64)
};

// Classifies `a`. IPv4-mapped addresses (::ffff:a.b.c.d) and the well-known NAT64 form
// (64:ff9b::a.b.c.d) are classified by the IPv4 address inside them.
TargetClass classify_target(const IpAddr& a);
std::string_view target_class_name(TargetClass c);

// The IPv4 address that a mapped or NAT64 address stands for, if `a` is one.
std::optional<IpAddr> embedded_ipv4(const IpAddr& a);

// Prefixes exempt from this policy (for test set-ups whose origins run on loopback); empty in service.
void set_exempt_targets(std::vector<Prefix> prefixes);
bool is_exempt_target(const IpAddr& a);

}  // namespace qjd
