// The tunnel stage: after CONNECT, a SOCKS5 request or a protocol switch, bytes flow both ways unchanged.
// A tunnel starts on the main loop; once it has carried kRelayAfterBytes it moves to a relay thread, which
// reports its end back here.
#include "connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qjd {

namespace {

constexpr size_t kSpliceChunk = 128 * 1024;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void return_pipe(Direction& d, PipeStock& pipes) {
    if (d.pr < 0) return;
    pipes.give(d.pr, d.pw);
    d.pr = d.pw = -1;
}

void shut_after_end(Direction& d, int dst) {
    if (!d.shut) {
        ::shutdown(dst, SHUT_WR);
        d.shut = true;
    }
}

// Moves what can move from src to dst without blocking, a bounded amount per call so that one busy tunnel
// does not hold up the loop. False when a socket failed.
bool pump(Direction& d, int src, int dst, PipeStock& pipes) {
    size_t moved = 0;
    for (int round = 0; round < 16 && moved < 4 * kSpliceChunk; ++round) {
        while (d.pre_off < d.pre.size()) {
            ssize_t n = send(dst, d.pre.data() + d.pre_off, d.pre.size() - d.pre_off, MSG_NOSIGNAL);
            if (n < 0) return would_block();
            d.pre_off += size_t(n);
            d.bytes += size_t(n);
        }
        if (!d.pre.empty()) {
            std::string().swap(d.pre);
            d.pre_off = 0;
        }
        if (d.in_pipe > 0) {
            ssize_t n = splice(d.pr, nullptr, dst, nullptr, d.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0) return would_block();
            d.in_pipe -= size_t(n);
            d.bytes += size_t(n);
            moved += size_t(n);
            if (d.in_pipe > 0) continue;
        }
        return_pipe(d, pipes);
        if (d.eof) {
            shut_after_end(d, dst);
            return true;
        }
        if (!pipes.take(d.pr, d.pw)) {
            // No descriptors left for a pipe: copy through user space instead.
            char buf[16384];
            ssize_t n = recv(src, buf, sizeof buf, 0);
            if (n < 0) return would_block();
            if (n == 0) {
                d.eof = true;
                continue;
            }
            d.pre.assign(buf, size_t(n));
            d.pre_off = 0;
            continue;
        }
        ssize_t n = splice(src, nullptr, d.pw, nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0) {
            bool ok = would_block();
            return_pipe(d, pipes);
            return ok;
        }
        if (n == 0) {
            d.eof = true;
            continue;
        }
        d.in_pipe = size_t(n);
    }
    // The round limit may end the loop right after the source ended: finish the direction here, or no
    // event would ever come back to it.
    if (d.eof && !d.pending()) {
        return_pipe(d, pipes);
        shut_after_end(d, dst);
    }
    return true;
}

}  // namespace

void Connection::start_tunnel(std::string to_client_first, std::string to_target_first) {
    stage = Stage::Tunnel;
    moved_now(now_ms(), server.timeouts.idle);
    tunnel.down.pre = std::move(to_client_first);
    tunnel.up.pre = std::move(to_target_first);
    // bytes read from the client but not yet sent on count when the tunnel sends them
    bytes_from_client -= std::min<uint64_t>(bytes_from_client, tunnel.up.pre.size());
    std::string().swap(from_client);
    std::string().swap(to_client);
    to_client_sent = 0;
    http = HttpExchange{};
    tunnel_step();
}

void Connection::tunnel_step() {
    int64_t now = now_ms();
    auto moved = [this] { return tunnel.up.bytes + tunnel.down.bytes; };
    uint64_t before = moved();
    bool ended = tunnel.up.eof || tunnel.down.eof;
    if (!pump(tunnel.up, client.fd, target.fd, server.free_pipes) ||
        !pump(tunnel.down, target.fd, client.fd, server.free_pipes)) {
        close();
        return;
    }
    // the end of a side counts as activity: the drain limit runs from there
    if (moved() != before || ended != (tunnel.up.eof || tunnel.down.eof))
        moved_now(now, tunnel_limit(tunnel.up, tunnel.down, server.timeouts.idle));
    if (tunnel.up.eof && tunnel.down.eof && !tunnel.up.pending() && !tunnel.down.pending()) {
        close();
        return;
    }
    // a tunnel that carries volume goes on on a relay thread
    if (server.relays && moved() >= kRelayAfterBytes) hand_over();
}

// Gives the tunnel's sockets and both directions as they stand to a relay thread; the connection waits,
// out of every event and time limit, until relay_ended() reports the end.
bool Connection::hand_over() {
    if (!server.relays || server.relays->threads() == 0) return false;
    RelayJob job{this, client.fd, target.fd, std::move(tunnel.up), std::move(tunnel.down), &admission.active_ms};
    if (!server.relays->take(std::move(job), &tunnel.relay_thread)) {
        tunnel.up = std::move(job.up);
        tunnel.down = std::move(job.down);
        return false;
    }
    for (Socket* s : {&client, &target}) {
        if (s->registered) server.loop.del(s->fd);
        s->registered = false;
        s->events = 0;
    }
    tunnel.up = Direction{};
    tunnel.down = Direction{};
    client.fd = target.fd = -1;
    tunnel.relayed = true;
    deadline = 0;
    std::vector<IpAddr>().swap(dial.addrs);  // the log needs none of these
    return true;
}

void relay_ended(const RelayResult& r) {
    Connection* c = r.owner;
    c->tunnel.relayed = false;
    c->bytes_from_client += r.to_target;
    c->bytes_to_client += r.to_client;
    if (r.timed_out && c->log_error == kOk && !c->request_line.empty()) c->log_error = kTimeout;
    c->close();
}

}  // namespace qjd
