// The connecting stage, shared by HTTP and SOCKS5: the target's name is resolved (a literal address is
// taken as it is), every address is checked against the target policy and the rules, and the allowed
// ones are tried in turn, each right after asking the kernel whether it is this host.
#include "connection.hpp"

#include "addrpolicy.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#ifndef IP_BIND_ADDRESS_NO_PORT
// Defined here only when the system headers lack it, so the setsockopt below still compiles.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace qjd {

void Connection::connect_to(std::string_view name, uint16_t port) {
    if (handshaking) {
        handshaking = false;
        // The head charge is given back once, on the first call that leaves the handshake.
        server.limits.release_head(head_pool_charge);
    }
    dial.port = port;
    dial.addrs.clear();
    dial.next = 0;
    // A literal address skips the resolver and goes straight to on_resolved with an empty name.
    if (auto ip = parse_ip(name)) {
        dial.name.clear();
        on_resolved({*ip});
        return;
    }
    dial.name.assign(name);
    stage = Stage::Resolving;
    // One second above the DNS timeout: a dns setting of 5 gives a deadline 6000 ms from now.
    deadline = now_ms() + int64_t(server.timeouts.dns + 1) * 1000;
    dial.lookup = server.resolver.resolve(dial.name, service->cfg.family, this);
}

void Connection::on_resolved(std::vector<IpAddr> found) {
    // The lookup has finished either way, so its handle is dropped even when the connection has
    // already closed.
    dial.lookup = nullptr;
    if (closed) return;
    if (found.empty()) {
        fail(kNoName, 502, "Bad Gateway", socks::HostUnreachable);
        if (!closed) update_events();
        return;
    }
    dial.addrs.clear();
    dial.refused_as_host = 0;
    for (auto& ip : found) {
        // An exempt target passes whatever its class; any other address is kept only if classified
        // Public, and then only if the rules allow it.
        if (!is_exempt_target(unmap(ip)) && classify_target(ip) != TargetClass::Public) continue;
        AccessQuery q{user, client_addr.ip, dial.name, ip, dial.port};
        if (access_allowed(service->cfg.rules.get(), q)) dial.addrs.push_back(ip);
    }
    if (dial.addrs.empty()) {
        // No address passed, so the first found one is kept in target_addr for the log.
        target_addr = Endpoint{found.front(), dial.port};
        fail(kDenied, 403, "Forbidden", socks::NotAllowed);
        if (!closed) update_events();
        return;
    }
    dial.next = 0;
    try_next_address();
    if (!closed) update_events();
}

void Connection::try_next_address() {
    while (dial.next < dial.addrs.size()) {
        const IpAddr& ip = dial.addrs[dial.next];
        target_addr = Endpoint{ip, dial.port};
        // The server's own addresses change at run time: ask at the moment of connecting.
        if (!is_exempt_target(unmap(ip)) && server.host_addrs.is_host(ip)) {
            ++dial.refused_as_host;
            ++dial.next;
            continue;
        }
        int fd = socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail(kConnectFailed, 502, "Bad Gateway", socks::GeneralFailure);
            return;
        }
        const auto& exit = ip.v6 ? service->cfg.exit6 : service->cfg.exit4;
        if (exit) {
            int one = 1;
            // The exit address is bound with port 0; a bind failure drops only this address.
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_storage ss;
            socklen_t len = to_sockaddr(Endpoint{*exit, 0}, ss);
            if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
                ::close(fd);
                ++dial.next;
                continue;
            }
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage ss;
        socklen_t len = to_sockaddr(target_addr, ss);
        target.fd = fd;
        target.registered = false;
        target.events = 0;
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        if (rc == 0) {
            target_connected();
            return;
        }
        // A non-blocking connect normally starts here; check_connected finishes it when the socket
        // reports.
        if (errno == EINPROGRESS) {
            stage = Stage::Connecting;
            deadline = now_ms() + int64_t(server.timeouts.connect) * 1000;
            return;
        }
        // Any other error from connect closes this socket and moves to the next address.
        close_target();
        ++dial.next;
    }
    // dial.addrs is never empty here, because on_resolved fails before calling with no allowed
    // address.
    if (dial.refused_as_host == dial.addrs.size()) {
        fail(kDenied, 403, "Forbidden", socks::NotAllowed);
        return;
    }
    // The errno of the last failed attempt chooses the SOCKS reply; for example, ECONNREFUSED
    // gives ConnectionRefused, and anything unlisted gives HostUnreachable.
    int e = errno;
    socks::Reply code = e == ECONNREFUSED ? socks::ConnectionRefused
                        : e == ENETUNREACH ? socks::NetworkUnreachable
                        : e == ETIMEDOUT   ? socks::TtlExpired
                                           : socks::HostUnreachable;
    fail(kConnectFailed, 502, "Bad Gateway", code);
}

// The attempt under way has ended: connected, or on to the next address.
void Connection::check_connected() {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the non-blocking connect. A nonzero value is put into errno so
    // that, if no address remains, try_next_address maps it to a reply code.
    getsockopt(target.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        errno = err;
        close_target();
        ++dial.next;
        try_next_address();
        return;
    }
    target_connected();
}

void Connection::target_connected() {
    server.limits.finish(admission, now_ms());
    http.kept_target.clear();
    if (is_socks()) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        Endpoint bound;
        // If getsockname fails, the reply carries the default-constructed endpoint.
        if (getsockname(target.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            bound = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        // Bytes still unsent to the client go first, then the success reply, all handed to the
        // tunnel as its first data.
        std::string pending = to_client.substr(to_client_sent) + socks::reply(socks::Succeeded, bound);
        to_client.clear();
        to_client_sent = 0;
        start_tunnel(std::move(pending), std::move(from_client));
        return;
    }
    if (http.request.connect) {
        start_tunnel("HTTP/1.1 200 Connection established\r\n\r\n", std::move(from_client));
        return;
    }
    forward_request();
}

}  // namespace qjd
