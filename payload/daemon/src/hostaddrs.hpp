// "Is this target the server itself?", asked at the moment of connecting. The kernel's routing answer
// is the one that counts: an address that routes to the local table (any address on any interface, in
// both families, also one added a second ago, a local route over a whole prefix, or a subnet's anycast
// address) would be connected to on this very host. One netlink route query per attempt, no address
// list to keep up to date.
#pragma once

#include "netaddr.hpp"

#include <cstdint>

namespace qjd {

class HostAddrs {
public:
    HostAddrs() = default;
    ~HostAddrs();
    HostAddrs(const HostAddrs&) = delete;
    HostAddrs& operator=(const HostAddrs&) = delete;

    // True when a connection to `a` would stay on this host (or go to a broadcast address). When the
    // kernel cannot be asked, the answer is true: a refused request is better than a reached service.
    bool is_host(const IpAddr& a);

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
    bool query(const IpAddr& a, bool& local);
};

}  // namespace qjd
