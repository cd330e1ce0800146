// The lifecycle of a client connection: events in, the events it waits for, time limits, failing with an
// answer, closing, and the log line. The stages themselves are in their own files (see connection.hpp).
#include "connection.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qjd {

namespace {
// Meaningful only right after a failed recv or send, while errno still holds its error.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
}  // namespace

// Events are ignored once the connection is closed or its tunnel has been handed to a relay
// thread. Masks are recomputed after each handler, because it may have changed the stage or the
// buffers.
void Socket::on_event(uint32_t ev) {
    if (conn->closed || conn->tunnel.relayed) return;
    if (this == &conn->client) conn->on_client_event(ev);
    else conn->on_target_event(ev);
    if (!conn->closed) conn->update_events();
}

// Both sockets and the admission record point back here, so that events and limits find the
// connection.
Connection::Connection(Server& s, std::shared_ptr<ServiceRuntime> svc) : server(s), service(std::move(svc)) {
    client.conn = target.conn = this;
    admission.owner = this;
}

void Connection::start(int fd, const Endpoint& peer) {
    client.fd = fd;
    client_addr = peer;
    int one = 1;
    // Small handshake replies go out without Nagle delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    stage = is_socks() ? Stage::SocksGreeting : Stage::HttpHead;
    // The first request gets the smaller of the handshake timeout and kFirstRequestSeconds, in
    // milliseconds.
    deadline = now_ms() + int64_t(std::min(server.timeouts.handshake, kFirstRequestSeconds)) * 1000;
}

// A zero mask deregisters the socket. A new socket is added, and a registered one is modified only
// when its mask changes, which saves a system call per event.
void Connection::set_events(Socket& s, uint32_t want) {
    if (s.fd < 0) return;
    if (want == 0) {
        if (s.registered) {
            server.loop.del(s.fd);
            s.registered = false;
        }
        s.events = 0;
        return;
    }
    if (!s.registered) {
        server.loop.add(s.fd, &s, want);
        s.registered = true;
    } else if (s.events != want) {
        server.loop.mod(s.fd, &s, want);
    }
    s.events = want;
}

// Masks are rebuilt from the stage and buffer fill each time instead of being switched on and off
// step by step.
void Connection::update_events() {
    uint32_t c = 0, t = 0;
    bool out_pending = to_client_sent < to_client.size();
    switch (stage) {
    case Stage::HttpHead:
    case Stage::SocksGreeting:
    case Stage::SocksAuth:
    case Stage::SocksRequest:
        // Reading stops while a reply is pending or the head buffer is full, so a client cannot
        // grow from_client without bound.
        if (from_client.size() < kMaxHead + 1024 && !out_pending) c |= EPOLLIN;
        if (out_pending) c |= EPOLLOUT;
        if (target.fd >= 0) t |= EPOLLIN;  // a kept upstream connection: notice when it goes away
        break;
    case Stage::Resolving:
        break;
    case Stage::Connecting:
        t |= EPOLLOUT;
        break;
    case Stage::HttpForward:
        // Back-pressure: the client is read only while the unsent data for the target is below
        // kBufferLimit, and the target only while the data still to reach the client is.
        if (!http.request_body.done() && http.to_target.size() - http.to_target_sent < kBufferLimit) c |= EPOLLIN;
        if (out_pending) c |= EPOLLOUT;
        if (http.to_target_sent < http.to_target.size()) t |= EPOLLOUT;
        if (to_client.size() - to_client_sent < kBufferLimit) t |= EPOLLIN;
        break;
    case Stage::Tunnel:
        if (tunnel.up.wants_read()) c |= EPOLLIN;
        if (tunnel.down.pending()) c |= EPOLLOUT;
        if (tunnel.down.wants_read()) t |= EPOLLIN;
        if (tunnel.up.pending()) t |= EPOLLOUT;
        break;
    case Stage::Closing:
        // Waits to drain the reply, then for the client's own close.
        c |= out_pending ? EPOLLOUT : EPOLLIN;
        break;
    }
    set_events(client, c);
    set_events(target, t);
}

// Returns true on data or would-block; end of stream or any other error sets client_eof and
// returns false.
bool Connection::read_client() {
    char buf[16384];
    ssize_t n = recv(client.fd, buf, sizeof buf, 0);
    if (n > 0) {
        from_client.append(buf, size_t(n));
        bytes_from_client += size_t(n);
        return true;
    }
    if (n < 0 && would_block()) return true;
    client_eof = true;
    return false;
}

// On a full send the buffer and offset are reset, so to_client does not grow across replies.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool Connection::flush_to_client() {
    while (to_client_sent < to_client.size()) {
        ssize_t n = send(client.fd, to_client.data() + to_client_sent, to_client.size() - to_client_sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (would_block()) return true;
            return false;
        }
        to_client_sent += size_t(n);
        bytes_to_client += size_t(n);
    }
    to_client.clear();
    to_client_sent = 0;
    return true;
}

void Connection::on_client_event(uint32_t ev) {
    if (stage == Stage::Tunnel) {
        tunnel_step();
        return;
    }
    if (ev & EPOLLOUT) {
        if (!flush_to_client()) {
            log_error = log_error ? log_error : kClientGone;
            close();
            return;
        }
        // Our side is half-closed once the final reply is out.
        if (stage == Stage::Closing && to_client.empty() && !half_closed) {
            ::shutdown(client.fd, SHUT_WR);
            half_closed = true;
        }
    }
    if (!(ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    if (stage == Stage::HttpForward) {
        forward_request_body();
        return;
    }
    if (stage == Stage::Closing) {
        // The bytes are discarded; only end of stream or a hard error closes.
        char sink[16384];
        ssize_t n = recv(client.fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && !would_block())) close();
        return;
    }
    if (!read_client()) {
        // A connection that never sent a request line is not marked as failed and is not logged,
        // since close() logs only when there is a request line.
        if (log_error == kOk && !request_line.empty()) log_error = kClientGone;
        close();
        return;
    }
    if (stage == Stage::HttpHead) read_request_head();
    else if (stage == Stage::SocksGreeting || stage == Stage::SocksAuth || stage == Stage::SocksRequest)
        socks_handshake();
}

void Connection::on_target_event(uint32_t ev) {
    switch (stage) {
    case Stage::Connecting:
        check_connected();
        return;
    case Stage::Tunnel:
        tunnel_step();
        return;
    case Stage::HttpForward:
        // A failed write to the target ends the request with 502, or a general failure for SOCKS.
        if ((ev & EPOLLOUT) && !flush_to_target()) {
            log_error = kUpstreamBroken;
            fail(kUpstreamBroken, 502, "Bad Gateway", socks::GeneralFailure);
            return;
        }
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_response();
        return;
    default:
        // An idle kept upstream connection was closed by the server, or sent something unasked.
        close_target();
        return;
    }
}

// A deadline of 0 means none. Outside resolving and connecting the connection just closes, counted
// as a timeout only when a request was read; while resolving or connecting the client gets 504 or
// TtlExpired.
void Connection::on_deadline(int64_t now) {
    if (closed || !deadline || now < deadline) return;
    if (stage != Stage::Resolving && stage != Stage::Connecting) {
        if (log_error == kOk && stage != Stage::Closing && !request_line.empty()) log_error = kTimeout;
        close();
        return;
    }
    fail(kTimeout, 504, "Gateway Timeout", socks::TtlExpired);
    if (!closed) update_events();
}

// The first error recorded is kept. SOCKS gets a reply only at the stages where the client still
// waits for one; HTTP gets an error response unless a response head was already passed on while
// forwarding. The client then has 5 seconds of lingering.
void Connection::fail(int err, int http_status, std::string_view reason, socks::Reply code) {
    if (log_error == kOk) log_error = err;
    if (dial.lookup) {
        server.resolver.cancel(dial.lookup);
        dial.lookup = nullptr;
    }
    close_target();
    if (is_socks()) {
        if (stage == Stage::SocksRequest || stage == Stage::Resolving || stage == Stage::Connecting)
            to_client += socks::reply(code, Endpoint{});
    } else if (!http.response_head_done || stage != Stage::HttpForward) {
        to_client += simple_response(http_status, reason, true);
    }
    linger_and_close(5000);
}

// Sends what is left for the client, then closes our side and reads until the client closes too: closing
// at once with unread request bytes would make the kernel reset the connection and lose the answer.
void Connection::linger_and_close(int64_t grace_ms) {
    stage = Stage::Closing;
    // Any earlier deadline is replaced by the grace period.
    deadline = now_ms() + grace_ms;
    if (!flush_to_client()) {
        close();
        return;
    }
    if (to_client.empty() && !half_closed) {
        ::shutdown(client.fd, SHUT_WR);
        half_closed = true;
    }
}

// The logged flag keeps this to one line per connection, even when close() runs after an earlier
// call.
void Connection::write_log() {
    if (logged) return;
    logged = true;
    LogRecord r;
    r.service = is_socks() ? "SOCKS5" : "PROXY";
    r.port = service->cfg.listen.port;
    r.error = log_error;
    r.user = user;
    r.client = client_addr;
    r.remote = target_addr;
    r.bytes_out = bytes_to_client;
    r.bytes_in = bytes_from_client;
    r.request = request_line;
    server.log.line(r);
}

void Connection::close_target() {
    if (target.fd < 0) return;
    // Deregistered before the descriptor is closed; clearing kept_target also drops any record of
    // a kept upstream.
    if (target.registered) server.loop.del(target.fd);
    ::close(target.fd);
    target.fd = -1;
    target.registered = false;
    target.events = 0;
    http.kept_target.clear();
}

// A connection that has a request is logged as a timeout. When the tunnel is relayed, its place is
// released here and the relay thread closes the sockets; otherwise it closes at once.
void Connection::displace() {
    if (log_error == kOk && !request_line.empty()) log_error = kTimeout;
    if (admission.established()) server.pushed_out(admission.key);
    if (tunnel.relayed) {
        // The relay thread closes the sockets and reports back; the place is free from now on.
        server.limits.release(admission);
        server.relays->end_early(this, tunnel.relay_thread);
        return;
    }
    close();
}

void Connection::moved_now(int64_t now, uint32_t limit_s) {
    // For a limit of 1800 s the deadline becomes now + 1,800,000 ms.
    deadline = now + int64_t(limit_s) * 1000;
    server.limits.touch(admission, now);
}

// Idempotent through closed. Tunnel byte counts are added before the log line, the pending lookup
// is cancelled, both sockets and each direction's pr and pw are closed, then the limits are
// released and the object handed to retire.
void Connection::close() {
    if (closed) return;
    closed = true;
    if (dial.lookup) {
        server.resolver.cancel(dial.lookup);
        dial.lookup = nullptr;
    }
    if (stage == Stage::Tunnel) {
        // what the tunnel moved counts with the rest of the connection
        bytes_from_client += tunnel.up.bytes;
        bytes_to_client += tunnel.down.bytes;
    }
    if (!request_line.empty()) write_log();
    close_target();
    if (client.fd >= 0) {
        if (client.registered) server.loop.del(client.fd);
        ::close(client.fd);
        client.fd = -1;
    }
    for (Direction* d : {&tunnel.up, &tunnel.down}) {
        if (d->pr >= 0) {
            ::close(d->pr);
            ::close(d->pw);
            d->pr = d->pw = -1;
        }
    }
    server.limits.release_head(head_pool_charge);
    server.limits.release(admission);
    server.retire(this);
}

}  // namespace qjd
