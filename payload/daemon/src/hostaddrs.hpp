// "Is this target the server itself, or a network behind it?", asked at the moment of connecting. The
// kernel's routing answer is the one that counts: an address that routes to the local table (any address
// on any interface, in both families, also one added a second ago, a local route over a whole prefix, or
// a subnet's anycast address) would be connected to on this very host; an address whose route leaves
// through an interface that carries none of the server's default routes (a bridge of containers or
// virtual machines, a veth, a tun or WireGuard link) is a host behind the server, whatever its address.
// One netlink route query per attempt; the interfaces of the default routes are kept and read again
// when the kernel reports a change of routes, addresses or links (and at least every few seconds).
#pragma once

#include "netaddr.hpp"

#include <cstdint>
#include <vector>

namespace qjd {

class HostAddrs {
public:
    HostAddrs() = default;
    ~HostAddrs();
    HostAddrs(const HostAddrs&) = delete;
    HostAddrs& operator=(const HostAddrs&) = delete;

    // True when a connection to `a` would stay on this host (or go to a broadcast address), or leave
    // through an interface without a default route. When the kernel cannot be asked, the answer is
    // true: a refused request is better than a reached service.
    bool is_host(const IpAddr& a);

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
    int watch_fd_ = -1;
    std::vector<int> uplinks_;  // interfaces that carry a default route, either family
    int64_t uplinks_read_ = 0;  // when, in ms; 0: not known
    bool open_socket();
    bool query(const IpAddr& a, bool& local, int& oif);
    bool is_uplink(int oif);
    bool read_uplinks();
};

}  // namespace qjd
