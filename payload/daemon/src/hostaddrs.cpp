/*
 * Decides whether a target address would be reached on this host, or behind it, by asking the
 * kernel's routing table over netlink. is_host makes one route lookup through query. When that
 * route leaves through an interface, is_uplink checks the interface against a cached list of
 * default-route interfaces, which read_uplinks rebuilds from a route dump. A second, non-blocking
 * netlink socket that listens for route, address and link changes marks that list stale, and so
 * does an age past ten seconds. The query socket is opened on first use and closed after any send
 * or receive failure, to be opened again on the next call.
 */
#include "hostaddrs.hpp"

#include "addrpolicy.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qjd {

namespace {
// A change that the watch socket missed still shows after this long.
constexpr int64_t kUplinksMaxAgeMs = 10000;

// A monotonic clock, so changes to the wall clock do not make the cached list look fresh or stale.
int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

HostAddrs::~HostAddrs() {
    if (fd_ >= 0) ::close(fd_);
    if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool HostAddrs::is_host(const IpAddr& target) {
    // The caller reports the error of an earlier connection attempt from errno.
    struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keep;
    IpAddr a = unmap(target);
    bool local = true;
    int oif = 0;
    // If the kernel cannot be asked, the target is treated as this host.
    if (!query(a, local, oif)) return true;
    if (local) return true;
    // oif 0 (no interface in the answer, or no route at all) skips this check. A non-zero
    // interface that carries no default route means a network behind the server.
    if (oif > 0 && !is_uplink(oif)) return true;
    // 64:ff9b::a.b.c.d leaves through a NAT64 gateway and comes back to a.b.c.d from outside.
    if (auto v4 = embedded_ipv4(a)) {
        if (!query(*v4, local, oif)) return true;
    }
    return local;
}

bool HostAddrs::open_socket() {
    if (fd_ >= 0) return true;
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    // 200 ms limits on each blocking send and recv keep a kernel that does not answer from holding
    // the caller.
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

bool HostAddrs::is_uplink(int oif) {
    // Created on first use. If bind fails, watch_fd_ stays -1 and the list is read again on every
    // call, because stale is then always true.
    if (watch_fd_ < 0) {
        // Route, address and link changes: any message means the list must be read again.
        watch_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (watch_fd_ >= 0 && bind(watch_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(watch_fd_);
            watch_fd_ = -1;
        }
        uplinks_read_ = 0;
    }
    int64_t now = monotonic_ms();
    bool stale = watch_fd_ < 0 || uplinks_read_ == 0 || now - uplinks_read_ > kUplinksMaxAgeMs;
    char sink[8192];
    // Every message drains the socket and marks the list stale. ENOBUFS means notifications were
    // dropped, so it also marks stale. EAGAIN or a closed socket ends the drain.
    while (watch_fd_ >= 0) {
        ssize_t n = recv(watch_fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
            stale = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (stale) {
        // A failed read clears the timestamp so the next call tries again. Returning false makes
        // is_host treat the interface as no uplink, and so refuse.
        if (!read_uplinks()) {
            uplinks_read_ = 0;
            return false;
        }
        uplinks_read_ = now;
    }
    for (int i : uplinks_)
        if (i == oif) return true;
    return false;
}

// The interfaces of every default route (any table but the local one, both families, each path of a
// multipath route), from one route dump.
bool HostAddrs::read_uplinks() {
    if (!open_socket()) return false;
    struct {
        nlmsghdr nh;
        rtmsg rt;
    } req{};
    // AF_UNSPEC with NLM_F_DUMP asks for every route of both families in one dump.
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = ++seq_;
    req.rt.rtm_family = AF_UNSPEC;
    if (send(fd_, &req, req.nh.nlmsg_len, 0) != ssize_t(req.nh.nlmsg_len)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    std::vector<int> found;
    alignas(nlmsghdr) char buf[32768];
    while (true) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A timeout, an error or end of data before NLMSG_DONE fails the read and closes the
        // socket.
        if (n <= 0) break;
        size_t left = size_t(n);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
            // Messages with another sequence number are late answers to earlier requests.
            if (nh->nlmsg_seq != seq_) continue;
            if (nh->nlmsg_type == NLMSG_DONE) {
                // uplinks_ is replaced only once the dump is complete, so a broken dump never
                // leaves a partial list.
                uplinks_ = std::move(found);
                return true;
            }
            if (nh->nlmsg_type == NLMSG_ERROR) {
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            if (nh->nlmsg_type != RTM_NEWROUTE) continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
            // A default route: zero-length destination, unicast, and in any table except the local
            // one.
            if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST || rt->rtm_table == RT_TABLE_LOCAL) continue;
            size_t alen = RTM_PAYLOAD(nh);
            for (auto* rta = RTM_RTA(rt); RTA_OK(rta, alen); rta = RTA_NEXT(rta, alen)) {
                if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) >= sizeof(int)) {
                    int oif;
                    std::memcpy(&oif, RTA_DATA(rta), sizeof oif);
                    found.push_back(oif);
                } else if (rta->rta_type == RTA_MULTIPATH) {
                    auto* nhp = static_cast<rtnexthop*>(RTA_DATA(rta));
                    size_t mlen = RTA_PAYLOAD(rta);
                    // Each next hop is read only while its stated length fits in what remains of
                    // the attribute.
                    while (mlen >= sizeof(rtnexthop) && nhp->rtnh_len >= sizeof(rtnexthop) && nhp->rtnh_len <= mlen) {
                        found.push_back(nhp->rtnh_ifindex);
                        size_t step = RTNH_ALIGN(nhp->rtnh_len);
                        if (step >= mlen) break;
                        mlen -= step;
                        nhp = RTNH_NEXT(nhp);
                    }
                }
            }
        }
    }
    ::close(fd_);
    fd_ = -1;
    return false;
}

bool HostAddrs::query(const IpAddr& a, bool& local, int& oif) {
    if (!open_socket()) return false;
    struct {
        nlmsghdr nh;
        rtmsg rt;
        char attrs[64];
    } req{};
    // A full-length destination (/32 or /128) asks the kernel which single route it would use for
    // exactly this address.
    size_t alen = a.v6 ? 16 : 4;
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = ++seq_;
    req.rt.rtm_family = a.v6 ? AF_INET6 : AF_INET;
    req.rt.rtm_dst_len = uint8_t(alen * 8);
    auto* rta = reinterpret_cast<rtattr*>(req.attrs);
    rta->rta_type = RTA_DST;
    rta->rta_len = uint16_t(RTA_LENGTH(alen));
    std::memcpy(RTA_DATA(rta), a.b.data(), alen);
    // Header, rtmsg and one aligned attribute. For IPv4 the attribute is RTA_LENGTH(4) = 8 bytes.
    req.nh.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_ALIGN(rta->rta_len));
    if (send(fd_, &req, req.nh.nlmsg_len, 0) != ssize_t(req.nh.nlmsg_len)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    alignas(nlmsghdr) char buf[8192];
    // At most 16 receives, so a stream of unrelated messages cannot keep the loop going.
    for (int round = 0; round < 16; ++round) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t left = size_t(n);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_seq != seq_) continue;  // the late answer to an earlier query
            if (nh->nlmsg_type == NLMSG_ERROR) {
                // No route at all (unreachable): the connection fails anyway, and not on this host.
                auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
                // Error code 0 is only an acknowledgement, not the answer.
                if (e->error == 0) continue;
                // Any real error, such as an unreachable address, counts as not local and leaves
                // oif untouched.
                local = false;
                return true;
            }
            if (nh->nlmsg_type == RTM_NEWROUTE) {
                auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
                // Local, broadcast, anycast and multicast route types all count as staying on this
                // host.
                local = rt->rtm_type == RTN_LOCAL || rt->rtm_type == RTN_BROADCAST ||
                        rt->rtm_type == RTN_ANYCAST || rt->rtm_type == RTN_MULTICAST;
                oif = 0;
                size_t alen = RTM_PAYLOAD(nh);
                for (auto* rta = RTM_RTA(rt); RTA_OK(rta, alen); rta = RTA_NEXT(rta, alen))
                    if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) >= sizeof(int))
                        std::memcpy(&oif, RTA_DATA(rta), sizeof oif);
                return true;
            }
        }
    }
    ::close(fd_);
    fd_ = -1;
    return false;
}

}  // namespace qjd
