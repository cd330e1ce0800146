#include "hostaddrs.hpp"

#include "addrpolicy.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qjd {

HostAddrs::~HostAddrs() {
    if (fd_ >= 0) ::close(fd_);
}

bool HostAddrs::is_host(const IpAddr& target) {
    // The caller reports the error of an earlier connection attempt from errno.
    struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keep;
    IpAddr a = unmap(target);
    bool local = true;
    if (!query(a, local)) return true;
    if (local) return true;
    // 64:ff9b::a.b.c.d leaves through a NAT64 gateway and comes back to a.b.c.d from outside.
    if (auto v4 = embedded_ipv4(a)) {
        if (!query(*v4, local)) return true;
    }
    return local;
}

bool HostAddrs::query(const IpAddr& a, bool& local) {
    if (fd_ < 0) {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) return false;
        timeval tv{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    struct {
        nlmsghdr nh;
        rtmsg rt;
        char attrs[64];
    } req{};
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
    req.nh.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_ALIGN(rta->rta_len));
    if (send(fd_, &req, req.nh.nlmsg_len, 0) != ssize_t(req.nh.nlmsg_len)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    alignas(nlmsghdr) char buf[8192];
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
                if (e->error == 0) continue;
                local = false;
                return true;
            }
            if (nh->nlmsg_type == RTM_NEWROUTE) {
                auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
                local = rt->rtm_type == RTN_LOCAL || rt->rtm_type == RTN_BROADCAST ||
                        rt->rtm_type == RTN_ANYCAST || rt->rtm_type == RTN_MULTICAST;
                return true;
            }
        }
    }
    ::close(fd_);
    fd_ = -1;
    return false;
}

}  // namespace qjd
