/*
 * Runs the TCP proxy: listeners accept clients, and each client becomes a Conn that moves through
 * an HTTP or SOCKS5 handshake, name resolution and a nonblocking connect. From there it either
 * forwards plain HTTP requests, reusing client and upstream connections where keep-alive allows,
 * or becomes a two-way spliced byte tunnel. Server keeps the listeners, an intrusive list of live
 * Conns, and a graveyard of retired ones that after_dispatch deletes, so a Conn is freed only
 * after the current dispatch has left its methods. Each Conn has a client Side and a target Side
 * registered with the loop, and after every event update() derives both epoll masks again from the
 * state. tick enforces deadlines, and tunnels that carry volume can be handed to relay threads,
 * which report back through relay_ended.
 */
#include "proxy.hpp"

#include "addrpolicy.hpp"
#include "http.hpp"
#include "socks.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#ifndef IP_BIND_ADDRESS_NO_PORT
// Fallback for headers that lack the option; with it, binding to a local address checks and claims
// the address without taking a port.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace qjd {

// Error numbers in the log's %E field.
enum LogError {
    kOk = 0,
    // Used for a malformed HTTP head or SOCKS message, an oversized head, or a request body that
    // its framer rejects.
    kBadRequest = 1,
    kAuthFailed = 5,
    kDenied = 10,
    kNoName = 11,
    kConnectFailed = 12,
    // Set by tick when a deadline passes during a request, by fail when resolve or connect runs
    // too long, and by relay_ended when the relay reports a timeout.
    kTimeout = 13,
    kUpstreamBroken = 14,
    kUnsupported = 15,
    // Set when the client closes or a send to it fails while a request is still being served.
    kClientGone = 16,
};

namespace {

// Back-pressure bound in HttpForward: a side is no longer read once this many unsent bytes wait
// for the other side, so out and tout cannot grow without limit.
constexpr size_t kBufLimit = 64 * 1024;
// Most bytes one splice() moves from a socket into a pipe; pump stops a call after four chunks,
// 512 KiB, so one busy tunnel does not hold the loop.
constexpr size_t kSpliceChunk = 128 * 1024;

// Xors each byte into h and then multiplies by a fixed constant. The result can be passed back as
// h to go on hashing, which ListenKeyHash does for the address and then the port.
size_t hash_bytes(const uint8_t* p, size_t n, size_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Only meaningful straight after the failing call, before anything else can overwrite errno.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// Hashes only the address bytes in use (4 for IPv4, 16 for IPv6), then the port high byte first;
// for example, port 8080 (0x1F90) adds the bytes 0x1F, 0x90.
size_t ListenKeyHash::operator()(const ListenKey& k) const noexcept {
    size_t h = hash_bytes(k.ip.b.data(), k.ip.v6 ? 16 : 4);
    uint8_t port[2] = {uint8_t(k.port >> 8), uint8_t(k.port)};
    return hash_bytes(port, 2, h);
}

// Gives the same value that the listener table computes for that address and port.
size_t listen_key_hash(const Endpoint& e) { return ListenKeyHash{}(ListenKey{e.ip, e.port}); }

// HttpHead and the Socks states read the client's handshake; Resolving waits for the resolver;
// Connecting waits for a nonblocking connect; HttpForward relays one HTTP exchange; Tunnel moves
// bytes both ways; Closing drains output and waits for the client to close.
enum class St { HttpHead, SocksGreeting, SocksAuth, SocksRequest, Resolving, Connecting, HttpForward, Tunnel, Closing };

// mask and registered mirror what the loop holds for fd, so set_mask calls add, mod or del only
// when something differs.
struct Side final : Handler {
    Conn* c = nullptr;
    int fd = -1;
    uint32_t mask = 0;
    bool registered = false;
    void on_event(uint32_t events) override;
};

// One direction of a tunnel. Bytes move socket -> pipe -> socket with splice(); what was already read
// into user space before the tunnel started goes first from `pre`.
struct Dir {
    // The pipe is held only while data moves through it, and pump gives it back to the server's
    // pool once it is empty.
    int pr = -1, pw = -1;
    // Bytes spliced into the pipe that have not yet reached the destination.
    size_t in_pipe = 0;
    std::string pre;
    size_t pre_off = 0;
    // The source sent EOF; shut records that the matching SHUT_WR went to the destination, which
    // happens once.
    bool eof = false;
    bool shut = false;
    // More is read from the source only when nothing is buffered, so each direction holds at most
    // one chunk at a time.
    bool wants_read() const { return !eof && in_pipe == 0 && pre_off >= pre.size(); }
    bool pending() const { return in_pipe > 0 || pre_off < pre.size(); }
};

// A ResolveWaiter, so the resolver hands it addresses through on_resolved; prev and next link it
// into the Server's list of live connections.
struct Conn final : ResolveWaiter {
    Server* s = nullptr;
    std::shared_ptr<ServiceRuntime> rt;
    Side cl, tg;
    St st = St::HttpHead;
    // Set once by close(). Afterwards the object only waits for deletion, and every handler must
    // return without touching sockets.
    bool dead = false;
    Conn* prev = nullptr;
    Conn* next = nullptr;

    std::string in;    // from the client, not yet used
    std::string out;   // to the client
    size_t out_off = 0;
    std::string tout;  // to the target (HTTP forwarding)
    size_t tout_off = 0;
    // Used only until the head parses; body bytes after that go straight to out.
    std::string tin;   // from the target before its response head is complete

    Endpoint client, remote;
    std::string user;
    std::string request;  // for the log
    std::string host;     // requested name, empty for a literal address
    uint16_t port = 0;
    std::vector<IpAddr> addrs;
    // Index of the next entry in addrs to try; each failed address moves it on.
    size_t addr_idx = 0;
    Resolver::Lookup* lookup = nullptr;
    // Absolute time in milliseconds that Server::tick checks; 0 means no limit, as for a relayed
    // tunnel.
    int64_t deadline = 0;
    // Counted per HTTP request, because http_head resets them for each request on a kept
    // connection.
    uint64_t bytes_in = 0, bytes_out = 0;
    int error = kOk;
    bool logged = false;
    bool handshaking = true;  // counted by the source limits until the first target is asked for
    size_t head_charge = 0;   // bytes of the unfinished head taken from the shared pool
    size_t host_refused = 0;  // resolved addresses that turned out to be this host

    // HTTP forwarding
    HttpRequest req;
    BodyFramer reqf, respf;
    bool resp_head_done = false;
    // Whether the upstream may be reused after this response; cleared when the response carries
    // extra bytes or runs until close.
    bool resp_keep_alive = false;
    bool client_eof = false;
    std::string upstream;  // host:port of the open target connection, for reuse

    Dir up, down;  // client -> target, target -> client

    bool is_socks() const { return rt->cfg.kind == ServiceKind::Socks; }

    void start(int fd, const Endpoint& peer);
    void on_client(uint32_t ev);
    void on_target(uint32_t ev);
    void on_resolved(std::vector<IpAddr> a) override;

    bool read_client();
    void advance();
    void http_head();
    void socks_step();
    void begin_target(std::string_view name_or_ip, uint16_t p);
    void try_connect();
    void connected();
    void start_http_request();
    void http_from_target();
    bool feed_response(std::string_view data);
    void http_maybe_finished();
    void start_tunnel(std::string to_client, std::string to_target);
    bool pump(Dir& d, int src, int dst, bool to_client);
    void tunnel_step();
    void fail(int err, int http_status, std::string_view reason, socks::Reply code);
    void closing(int64_t grace_ms);
    // SHUT_WR has already been sent to the client in Closing.
    bool half_closed = false;
    // Set by feed_response on a 101 reply; http_from_target then turns the connection into a
    // tunnel.
    bool switch_tunnel = false;
    bool relayed = false;  // the sockets are with a relay thread until it reports the end
    uint64_t tunnel_base = 0;  // bytes counted when the tunnel began
    bool hand_over();
    void finish_log();
    void close_target();
    void close();
    bool flush_out();
    bool flush_tout();
    void update();
    void set_mask(Side& sd, uint32_t want);
};

// A relay thread reports the end of a tunnel it was given.
void relay_ended(const RelayResult& r);

// Events for a dead or relayed connection are dropped: a closed Conn only waits in the graveyard,
// and a relayed one has given its sockets away. The handler may change the state, so update() runs
// afterwards to set both masks again.
void Side::on_event(uint32_t events) {
    if (c->dead || c->relayed) return;
    if (this == &c->cl) c->on_client(events);
    else c->on_target(events);
    if (!c->dead) c->update();
}

// ---------------------------------------------------------------------------------------------------------
// Server

Server::Server(Loop& l, Logger& lg) : loop(l), log(lg), resolver(l) {}

Server::~Server() { shutdown(); }

// Pushes onto the front of the list; conn_count_ counts the live connections for the admission
// limits.
void Server::link(Conn* c) {
    c->next = head_;
    if (head_) head_->prev = c;
    head_ = c;
    ++conn_count_;
}

// Unlinks but does not delete, since the caller may still be running inside c; deletion waits for
// after_dispatch.
void Server::retire(Conn* c) {
    if (c->prev) c->prev->next = c->next;
    else head_ = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    --conn_count_;
    graveyard_.push_back(c);
}

// Pipes are pooled, so tunnels do not create and close a pipe for every burst of data.
bool Server::get_pipe(int& r, int& w) { return free_pipes.take(r, w); }

void Server::put_pipe(int r, int w) { free_pipes.give(r, w); }

// Resolver results are delivered first, so connections they close are freed in the same pass as
// the others retired this round.
void Server::after_dispatch() {
    resolver.deliver_ready();
    for (Conn* c : graveyard_) delete c;
    graveyard_.clear();
}

void Server::shutdown() {
    if (relays) relays->stop();  // ends the relayed tunnels, which closes and logs their connections
    for (auto& [k, l] : listeners_) {
        loop.del(l->fd);
        ::close(l->fd);
    }
    listeners_.clear();
    paused.clear();
    while (head_) head_->close();
    after_dispatch();
    free_pipes.clear();
}

// Runs periodically: resolver timeouts, listeners paused for lack of descriptors, and connection
// deadlines.
void Server::tick(int64_t now) {
    resolver.tick(now);
    // Listeners paused by accept_from get one more chance on each tick.
    for (Listener* l : paused) {
        l->paused = false;
        loop.add(l->fd, l, EPOLLIN);
    }
    paused.clear();
    for (Conn* c = head_; c;) {
        // The next link is read first, because closing c retires it and clears its links.
        Conn* n = c->next;
        if (!c->dead && c->deadline && now >= c->deadline) {
            // Outside resolve and connect, a passed deadline just closes; kTimeout is recorded
            // only while a request is being served, so idle keep-alive and unfinished handshakes
            // add no error.
            if (c->st != St::Resolving && c->st != St::Connecting) {
                if (c->error == kOk && c->st != St::Closing && !c->request.empty()) c->error = kTimeout;
                c->close();
            } else {
                // A resolve or connect that took too long is answered like a failed target: 504
                // for HTTP, TTL expired for SOCKS, then the grace period of closing().
                c->fail(kTimeout, 504, "Gateway Timeout", socks::TtlExpired);
                if (!c->dead) c->update();
            }
        }
        c = n;
    }
    after_dispatch();
}

namespace {

// Built for one apply call: the text form of every interface address, plus a cache of bind probes
// for other addresses.
struct LocalAddrs {
    std::unordered_set<std::string> known;
    std::unordered_map<std::string, bool> tested;
    LocalAddrs() {
        ifaddrs* ifs = nullptr;
        if (getifaddrs(&ifs) != 0) return;
        for (auto* i = ifs; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
            known.insert(format_ip(from_sockaddr(i->ifa_addr).ip));
        }
        freeifaddrs(ifs);
    }
    // Addresses that are not on an interface may still be bindable (a local route over a prefix).
    bool is_local(const IpAddr& ip) {
        // Linux answers for the whole of 127.0.0.0/8 on the loopback device.
        if (!ip.v6 && ip.b[0] == 127) return true;
        // Text form is the key for both sets, so equal addresses match whatever their origin.
        auto text = format_ip(ip);
        if (known.count(text)) return true;
        if (auto it = tested.find(text); it != tested.end()) return it->second;
        // An address this host can bind counts as local; IP_BIND_ADDRESS_NO_PORT keeps the probe
        // from taking a port.
        int fd = socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = false;
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_storage ss;
            socklen_t len = to_sockaddr(Endpoint{ip, 0}, ss);
            ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
            ::close(fd);
        }
        // Failures are cached as well, so each address is probed at most once per apply.
        tested[text] = ok;
        return ok;
    }
};

std::string at_line(const Config& cfg, int line, const std::string& msg) {
    return format_config_error(cfg.file, ConfigError{line, msg});
}

// SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT. IPV6_V6ONLY keeps an
// IPv6 listener off IPv4, so a separate IPv4 listener on the same port can bind. The backlog is
// 1024.
int open_listener(const Endpoint& e, std::string& err) {
    int fd = socket(e.ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (e.ip.v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(e, ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1024) != 0) {
        err = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Validates, opens, then commits: returns an error text and leaves the running listeners as they
// were on any failure, or an empty string on success. mine picks the services this server serves.
std::string Server::apply(const Config& cfg, const std::function<bool(const Service&)>& mine) {
    LocalAddrs local;
    std::vector<const Service*> chosen;
    for (const auto& svc : cfg.services) {
        if (!mine(svc)) continue;
        // Every exit address of a chosen service must be bindable here; otherwise apply fails
        // before any listener is touched.
        for (const auto& ex : {svc.exit4, svc.exit6})
            if (ex && !local.is_local(*ex))
                return at_line(cfg, svc.line, "exit address " + format_ip(*ex) + " is not an address of this host");
        chosen.push_back(&svc);
    }
    // Open what is new first, so that a failure leaves the running set untouched.
    std::unordered_map<ListenKey, int, ListenKeyHash> opened;
    for (const Service* svc : chosen) {
        ListenKey k{svc->listen.ip, svc->listen.port};
        // An address already being listened on keeps its socket, so connections waiting in the
        // kernel backlog survive a reload.
        if (listeners_.count(k)) continue;
        std::string err;
        int fd = open_listener(svc->listen, err);
        if (fd < 0) {
            // On failure, the sockets opened so far in this call are closed, so none are left
            // behind.
            for (auto& [kk, f] : opened) ::close(f);
            return at_line(cfg, svc->line, "cannot listen on " + format_endpoint(svc->listen) + ": " + err);
        }
        opened.emplace(k, fd);
    }
    std::unordered_map<ListenKey, std::unique_ptr<Listener>, ListenKeyHash> next;
    next.reserve(chosen.size());
    for (const Service* svc : chosen) {
        ListenKey k{svc->listen.ip, svc->listen.port};
        auto rt = std::make_shared<ServiceRuntime>();
        rt->cfg = *svc;
        // A kept listener gets a fresh runtime. Connections it accepted earlier keep the old
        // runtime through their shared_ptr, so they finish under the old settings and decrement
        // the old active count.
        if (auto it = listeners_.find(k); it != listeners_.end()) {
            auto l = std::move(it->second);
            listeners_.erase(it);
            l->rt = std::move(rt);
            next.emplace(k, std::move(l));
        } else {
            auto l = std::make_unique<Listener>();
            l->srv = this;
            l->fd = opened.at(k);
            l->rt = std::move(rt);
            loop.add(l->fd, l.get(), EPOLLIN);
            next.emplace(k, std::move(l));
        }
    }
    // Listeners left in listeners_ are not part of the new set: they are removed from the loop,
    // closed, and taken off paused so tick does not add back a freed listener.
    for (auto& [k, l] : listeners_) {
        loop.del(l->fd);
        ::close(l->fd);
        std::erase(paused, l.get());
    }
    listeners_ = std::move(next);
    std::vector<const RuleSet*> sets;
    for (const Service* svc : chosen) sets.push_back(svc->rules.get());
    // Users are set for all chosen rule sets at once, so services that share the user list see the
    // same accounts.
    users.assign(cfg.users, sets);
    timeouts = cfg.timeouts;
    rlimit rl{};
    // The descriptor limit feeds admission; when unlimited it counts as 1<<20, that is 1048576.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limits.set_file_limit(rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(rl.rlim_cur));
    // The relay pool is created once and kept across reloads; later calls only update its idle
    // timeout.
    if (relay_threads && !relays)
        relays = std::make_unique<RelayPool>(loop, relay_threads, [](const RelayResult& r) { relay_ended(r); });
    if (relays) relays->set_idle(timeouts.idle);
    // DNS servers, cache size and timeout come from the same config, so a reload also changes
    // resolution.
    resolver.configure(cfg.nservers, cfg.nscache, cfg.timeouts.dns);
    return {};
}

void Listener::on_event(uint32_t) { srv->accept_from(this); }

// Accepts at most 64 connections per event so one busy listener does not starve the others; the
// loop registration has no EPOLLET, so a listener that still has connections is reported again.
void Server::accept_from(Listener* l) {
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop taking connections on this service for a moment instead of
                // spinning on a listener that stays readable.
                loop.del(l->fd);
                l->paused = true;
                paused.push_back(l);
            }
            // EAGAIN and other errors end this round; only running out of descriptors or memory
            // pauses the listener.
            return;
        }
        // Over the service's maxconn, a connection is closed at once without any reply.
        if (l->rt->active >= l->rt->cfg.maxconn) {
            ::close(fd);
            continue;
        }
        Endpoint peer = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        // Per-source and global limits use the live count and the number of listeners; a refused
        // connection is closed without a reply.
        if (!limits.admit(peer.ip, conn_count_, listeners_.size(), l->rt->cfg.maxconn)) {
            ::close(fd);
            continue;
        }
        auto* c = new Conn;
        c->s = this;
        c->rt = l->rt;
        ++c->rt->active;
        link(c);
        // start() only sets up fields; update() then registers the client socket for reading.
        c->start(fd, peer);
        if (!c->dead) c->update();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Connection

void Conn::start(int fd, const Endpoint& peer) {
    // Both Sides point back at this Conn, so their events reach it.
    cl.c = tg.c = this;
    cl.fd = fd;
    client = peer;
    int one = 1;
    // Small handshake replies and error pages go out without waiting to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    st = is_socks() ? St::SocksGreeting : St::HttpHead;
    // Deadline for the first request: the smaller of the handshake timeout and
    // kFirstRequestSeconds, in seconds; later requests on a kept connection use the handshake
    // timeout alone.
    deadline = now_ms() + int64_t(std::min(s->timeouts.handshake, kFirstRequestSeconds)) * 1000;
}

// A mask of 0 removes the fd from the loop instead of keeping it with no events; a closed fd (-1)
// is ignored.
void Conn::set_mask(Side& sd, uint32_t want) {
    if (sd.fd < 0) return;
    if (want == 0) {
        if (sd.registered) {
            s->loop.del(sd.fd);
            sd.registered = false;
        }
        sd.mask = 0;
        return;
    }
    if (!sd.registered) {
        s->loop.add(sd.fd, &sd, want);
        sd.registered = true;
    } else if (sd.mask != want) {
        s->loop.mod(sd.fd, &sd, want);
    }
    sd.mask = want;
}

void Conn::update() {
    uint32_t c = 0, t = 0;
    bool out_pending = out_off < out.size();
    switch (st) {
    case St::HttpHead:
    case St::SocksGreeting:
    case St::SocksAuth:
    case St::SocksRequest:
        // Reading of the head stops once input passes kMaxHead+1024 bytes or a reply waits, so
        // input stays bounded and replies go out before more is parsed.
        if (in.size() < kMaxHead + 1024 && !out_pending) c |= EPOLLIN;
        if (out_pending) c |= EPOLLOUT;
        if (tg.fd >= 0) t |= EPOLLIN;  // a kept upstream connection: notice when it goes away
        break;
    case St::Resolving:
        // No socket events; the resolver's callback moves the connection on.
        break;
    case St::Connecting:
        t |= EPOLLOUT;
        break;
    case St::HttpForward:
        // Back-pressure: a side is read only while the bytes waiting for the opposite side stay
        // under kBufLimit.
        if (!reqf.done() && tout.size() - tout_off < kBufLimit) c |= EPOLLIN;
        if (out_pending) c |= EPOLLOUT;
        if (tout_off < tout.size()) t |= EPOLLOUT;
        if (out.size() - out_off < kBufLimit) t |= EPOLLIN;
        break;
    case St::Tunnel:
        if (up.wants_read()) c |= EPOLLIN;
        if (down.pending()) c |= EPOLLOUT;
        if (down.wants_read()) t |= EPOLLIN;
        if (up.pending()) t |= EPOLLOUT;
        break;
    case St::Closing:
        // Pending output is written first; after that the client is read only to notice its close.
        c |= out_pending ? EPOLLOUT : EPOLLIN;
        break;
    }
    set_mask(cl, c);
    set_mask(tg, t);
}

// Returns false on EOF or a hard error and then sets client_eof; returns true both on data and on
// would-block.
bool Conn::read_client() {
    char buf[16384];
    ssize_t n = recv(cl.fd, buf, sizeof buf, 0);
    if (n > 0) {
        in.append(buf, size_t(n));
        bytes_in += size_t(n);
        return true;
    }
    if (n < 0 && would_block()) return true;
    client_eof = true;
    return false;
}

// Sends until drained or the socket is full. True means no error, not that everything was sent.
// The buffer is cleared once fully sent so offsets restart at 0, and MSG_NOSIGNAL avoids SIGPIPE
// from a closed peer.
bool Conn::flush_out() {
    while (out_off < out.size()) {
        ssize_t n = send(cl.fd, out.data() + out_off, out.size() - out_off, MSG_NOSIGNAL);
        if (n < 0) {
            if (would_block()) return true;
            return false;
        }
        out_off += size_t(n);
        bytes_out += size_t(n);
    }
    out.clear();
    out_off = 0;
    return true;
}

// Same as flush_out for the target socket; these bytes are not counted, since bytes_in counts what
// the client sent.
bool Conn::flush_tout() {
    while (tout_off < tout.size()) {
        ssize_t n = send(tg.fd, tout.data() + tout_off, tout.size() - tout_off, MSG_NOSIGNAL);
        if (n < 0) {
            if (would_block()) return true;
            return false;
        }
        tout_off += size_t(n);
    }
    tout.clear();
    tout_off = 0;
    return true;
}

void Conn::on_client(uint32_t ev) {
    // In Tunnel both directions are pumped whichever socket fired.
    if (st == St::Tunnel) {
        tunnel_step();
        return;
    }
    if (ev & EPOLLOUT) {
        if (!flush_out()) {
            error = error ? error : kClientGone;
            close();
            return;
        }
        // Once the last of the reply is out, our side is closed for writing while the client may
        // still send.
        if (st == St::Closing && out.empty() && !half_closed) {
            ::shutdown(cl.fd, SHUT_WR);
            half_closed = true;
        }
    }
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (st == St::HttpForward) {
            if (!read_client()) {
                // A client that stops sending after its request still gets the answer.
                if (!reqf.done()) {
                    error = kClientGone;
                    close();
                    return;
                }
            }
            // Only bytes that belong to the current request body go to the target; anything after
            // them, such as a pipelined request, stays in in.
            if (!reqf.done() && !in.empty()) {
                auto n = reqf.feed(in);
                if (!n) {
                    error = kBadRequest;
                    close();
                    return;
                }
                tout.append(in, 0, *n);
                in.erase(0, *n);
                if (!flush_tout()) {
                    error = kUpstreamBroken;
                    close();
                    return;
                }
            }
            // The exchange may have just completed on the request side, with the response already
            // done.
            http_maybe_finished();
            return;
        }
        // Anything the client sends now is discarded; its EOF or a hard error ends the connection.
        if (st == St::Closing) {
            char sink[16384];
            ssize_t n = recv(cl.fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && !would_block())) close();
            return;
        }
        if (!read_client()) {
            if (error == kOk && !request.empty()) error = kClientGone;
            close();
            return;
        }
        // Head bytes are charged against a pool shared by handshaking connections; when the pool
        // refuses, the client gets a 431.
        if (handshaking && st == St::HttpHead && !s->limits.charge_head(head_charge, in.size())) {
            request = "-";
            fail(kBadRequest, 431, "Request Header Fields Too Large", socks::GeneralFailure);
            return;
        }
        advance();
    }
}

void Conn::on_target(uint32_t ev) {
    switch (st) {
    case St::Connecting: {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR gives the result of the nonblocking connect.
        getsockopt(tg.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            // errno is set to the connect error, so if try_connect runs out of addresses it picks
            // the SOCKS reply code from it.
            errno = err;
            close_target();
            // The next resolved address is tried, if there is one.
            ++addr_idx;
            try_connect();
            return;
        }
        connected();
        return;
    }
    case St::Tunnel:
        tunnel_step();
        return;
    case St::HttpForward:
        if (ev & EPOLLOUT) {
            if (!flush_tout()) {
                error = kUpstreamBroken;
                // Goes through fail so the client still gets a 502 when no response head has
                // reached it yet.
                fail(kUpstreamBroken, 502, "Bad Gateway", socks::GeneralFailure);
                return;
            }
        }
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) http_from_target();
        return;
    default:
        // An idle kept upstream connection was closed by the server, or sent something unasked.
        close_target();
        return;
    }
}

void Conn::advance() {
    if (st == St::HttpHead) http_head();
    else if (st == St::SocksGreeting || st == St::SocksAuth || st == St::SocksRequest) socks_step();
}

// Records only the first error, cancels a pending lookup, drops the target, queues an error reply
// where the protocol still has room for one, and enters Closing with a 5 s grace period.
void Conn::fail(int err, int http_status, std::string_view reason, socks::Reply code) {
    if (error == kOk) error = err;
    if (lookup) {
        s->resolver.cancel(lookup);
        lookup = nullptr;
    }
    close_target();
    if (is_socks()) {
        // A SOCKS error reply fits only after a request was read; in the greeting and auth steps
        // there is no slot for one.
        if (st == St::SocksRequest || st == St::Resolving || st == St::Connecting) {
            out += socks::reply(code, Endpoint{});
        }
    } else if (!resp_head_done || st != St::HttpForward) {
        out += simple_response(http_status, reason, true);
    }
    closing(5000);
}

// Sends what is left for the client, then closes our side and reads until the client closes too: closing
// at once with unread request bytes would make the kernel reset the connection and lose the answer.
void Conn::closing(int64_t grace_ms) {
    st = St::Closing;
    // The grace period bounds how long the client may take to read the reply and close.
    deadline = now_ms() + grace_ms;
    if (!flush_out()) {
        close();
        return;
    }
    // Nothing left to send: close our write side now; otherwise on_client does it once out drains.
    if (out.empty() && !half_closed) {
        ::shutdown(cl.fd, SHUT_WR);
        half_closed = true;
    }
}

void Conn::http_head() {
    auto r = parse_request_head(in);
    // The head is incomplete; more bytes will arrive on the next read.
    if (r.status == ParseStatus::NeedMore) return;
    if (r.status == ParseStatus::TooLarge) {
        request = "-";
        fail(kBadRequest, 431, "Request Header Fields Too Large", socks::GeneralFailure);
        return;
    }
    if (r.status == ParseStatus::Bad) {
        request = "-";
        fail(kBadRequest, 400, "Bad Request", socks::GeneralFailure);
        return;
    }
    // The head is consumed; what remains in in is body or a pipelined request.
    in.erase(0, r.head_size);
    req = std::move(r.req);
    // Each request on a kept connection is logged on its own, so logging state and the error reset
    // here.
    logged = false;
    error = kOk;
    bytes_in = in.size();  // count this request's bytes from here on
    bytes_out = 0;
    // An IPv6 literal host contains ':' and needs brackets; host ::1 with port 80 gives [::1]:80.
    bool v6 = req.host.find(':') != std::string::npos;
    std::string hostport = (v6 ? "[" + req.host + "]" : req.host) + ":" + std::to_string(req.port);
    request = req.method + " " + (req.connect ? hostport : "http://" + hostport + req.path);
    user.clear();
    // With strong auth, a missing or wrong Basic credential gets a 407 and the connection closes
    // after sending it.
    if (rt->cfg.auth == AuthMode::Strong) {
        auto cred = decode_basic(req.proxy_authorization);
        if (!cred || !s->users.valid(cred->first, cred->second)) {
            // The name is kept even when the password is wrong, so the log shows who tried.
            if (cred) user = cred->first;
            error = kAuthFailed;
            out += simple_response(407, "Proxy Authentication Required", true,
                                   "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
            closing(5000);
            return;
        }
        user = cred->first;
    }
    // Early check on what is known before resolving (user, client address, port); the per-address
    // check follows in on_resolved.
    if (!access_possible(rt->cfg.rules.get(), user, client.ip, req.port)) {
        fail(kDenied, 403, "Forbidden", socks::NotAllowed);
        return;
    }
    std::string key = hostport;
    // A plain request to the same host:port as the kept upstream reuses it; CONNECT always opens a
    // new one.
    if (!req.connect && tg.fd >= 0 && upstream == key) {
        start_http_request();
        return;
    }
    close_target();
    begin_target(req.host, req.port);
}

// Loops, so a single read that holds the greeting, auth and request is handled in one call.
void Conn::socks_step() {
    while (!dead) {
        if (st == St::SocksGreeting) {
            auto g = socks::parse_greeting(in);
            if (g.status == ParseStatus::NeedMore) break;
            if (g.status != ParseStatus::Ok) {
                error = kBadRequest;
                close();
                return;
            }
            in.erase(0, g.size);
            // Strong auth accepts only username/password; otherwise no-auth is preferred, and
            // username/password is accepted without checking.
            uint8_t method = socks::kNoAcceptable;
            if (rt->cfg.auth == AuthMode::Strong) {
                if (g.offers_userpass) method = socks::kMethodUserPass;
            } else if (g.offers_none) {
                method = socks::kMethodNone;
            } else if (g.offers_userpass) {
                method = socks::kMethodUserPass;
            }
            // SOCKS5 method selection reply: version 5, then the chosen method; no acceptable
            // method closes after sending it.
            out += char(5);
            out += char(method);
            if (method == socks::kNoAcceptable) {
                request = "-";
                error = kAuthFailed;
                closing(5000);
                return;
            }
            st = method == socks::kMethodUserPass ? St::SocksAuth : St::SocksRequest;
        } else if (st == St::SocksAuth) {
            auto u = socks::parse_userpass(in);
            if (u.status == ParseStatus::NeedMore) break;
            if (u.status != ParseStatus::Ok) {
                error = kBadRequest;
                close();
                return;
            }
            in.erase(0, u.size);
            bool ok = true;
            if (rt->cfg.auth == AuthMode::Strong) {
                ok = s->users.valid(u.user, u.pass);
                user = u.user;
            }
            // Username/password reply: version 1, status 0 for success and 1 for failure.
            out += char(1);
            out += char(ok ? 0 : 1);
            if (!ok) {
                request = "-";
                error = kAuthFailed;
                closing(5000);
                return;
            }
            st = St::SocksRequest;
        } else if (st == St::SocksRequest) {
            auto r = socks::parse_request(in);
            if (r.status == ParseStatus::NeedMore) break;
            if (r.status != ParseStatus::Ok) {
                request = "-";
                // An address type other than 1 (IPv4), 3 (domain) or 4 (IPv6) gets the specific
                // reply code instead of a general failure.
                bool bad_type = in.size() >= 4 && r.atyp != 1 && r.atyp != 3 && r.atyp != 4;
                fail(kBadRequest, 400, "Bad Request",
                     bad_type ? socks::AddressTypeNotSupported : socks::GeneralFailure);
                return;
            }
            in.erase(0, r.size);
            std::string target = r.atyp == 3 ? r.host : format_ip(r.ip);
            bool v6 = r.atyp == 4;
            std::string hostport = (v6 ? "[" + target + "]" : target) + ":" + std::to_string(r.port);
            // Indexed by the SOCKS command number; other numbers log as "?".
            static constexpr const char* names[] = {"?", "CONNECT", "BIND", "UDPASSOC"};
            request = std::string(r.command <= 3 ? names[r.command] : "?") + " " + hostport;
            // Only CONNECT (command 1) is served; BIND and UDP ASSOCIATE are refused.
            if (r.command != 1) {
                fail(kUnsupported, 400, "Bad Request", socks::CommandNotSupported);
                return;
            }
            if (!access_possible(rt->cfg.rules.get(), user, client.ip, r.port)) {
                fail(kDenied, 403, "Forbidden", socks::NotAllowed);
                return;
            }
            // Method and auth replies go out before connecting; connected() sends whatever of them
            // remains ahead of the success reply.
            if (!flush_out()) {
                close();
                return;
            }
            begin_target(target, r.port);
            return;
        } else {
            return;
        }
    }
    if (!dead && !flush_out()) close();
}

void Conn::begin_target(std::string_view name, uint16_t p) {
    // From here on the connection no longer counts as handshaking for the per-source limits, and
    // its head charge returns to the pool.
    if (handshaking) {
        handshaking = false;
        s->limits.handshake_done(client.ip);
        s->limits.release_head(head_charge);
    }
    port = p;
    addrs.clear();
    addr_idx = 0;
    // A literal address skips the resolver, and on_resolved runs at once within this call.
    if (auto ip = parse_ip(name)) {
        host.clear();
        on_resolved({*ip});
        return;
    }
    host.assign(name);
    st = St::Resolving;
    // One second beyond the DNS timeout, so the resolver's own timeout normally answers first.
    deadline = now_ms() + int64_t(s->timeouts.dns + 1) * 1000;
    lookup = s->resolver.resolve(host, rt->cfg.family, this);
}

void Conn::on_resolved(std::vector<IpAddr> a) {
    lookup = nullptr;
    // A lookup can finish for a connection that has already closed; it is ignored then.
    if (dead) return;
    if (a.empty()) {
        fail(kNoName, 502, "Bad Gateway", socks::HostUnreachable);
        if (!dead) update();
        return;
    }
    addrs.clear();
    host_refused = 0;
    for (auto& ip : a) {
        // An address not classed as public is dropped unless exempt; each remaining address is
        // checked against the rules with the full query, host name included.
        if (!is_exempt_target(unmap(ip)) && classify_target(ip) != TargetClass::Public) continue;
        AccessQuery q{user, client.ip, host, ip, port};
        if (access_allowed(rt->cfg.rules.get(), q)) addrs.push_back(ip);
    }
    if (addrs.empty()) {
        // The first resolved address is logged as the remote even though the rules refused all of
        // them.
        remote = Endpoint{a.front(), port};
        fail(kDenied, 403, "Forbidden", socks::NotAllowed);
        if (!dead) update();
        return;
    }
    addr_idx = 0;
    try_connect();
    if (!dead) update();
}

void Conn::try_connect() {
    while (addr_idx < addrs.size()) {
        const IpAddr& ip = addrs[addr_idx];
        remote = Endpoint{ip, port};
        // The server's own addresses change at run time: ask at the moment of connecting.
        if (!is_exempt_target(unmap(ip)) && s->host_addrs.is_host(ip)) {
            ++host_refused;
            ++addr_idx;
            continue;
        }
        // Failing to make a socket ends the attempt at once rather than trying further addresses.
        int fd = socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail(kConnectFailed, 502, "Bad Gateway", socks::GeneralFailure);
            return;
        }
        // With an exit address for this family the socket is bound to it first; a failed bind
        // moves on to the next address.
        const auto& exit = ip.v6 ? rt->cfg.exit6 : rt->cfg.exit4;
        if (exit) {
            int one = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_storage ss;
            socklen_t len = to_sockaddr(Endpoint{*exit, 0}, ss);
            if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
                ::close(fd);
                ++addr_idx;
                continue;
            }
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage ss;
        socklen_t len = to_sockaddr(remote, ss);
        // The target Side starts unregistered; update() adds it with EPOLLOUT for the connect.
        tg.fd = fd;
        tg.registered = false;
        tg.mask = 0;
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        // Immediate success, which a nonblocking connect can return for some local targets, goes
        // straight to connected().
        if (rc == 0) {
            connected();
            return;
        }
        if (errno == EINPROGRESS) {
            st = St::Connecting;
            deadline = now_ms() + int64_t(s->timeouts.connect) * 1000;
            return;
        }
        close_target();
        ++addr_idx;
    }
    // When every candidate was this host, the answer is a denial, not a connect failure.
    if (host_refused == addrs.size()) {
        fail(kDenied, 403, "Forbidden", socks::NotAllowed);
        return;
    }
    // errno of the last failure picks the SOCKS reply code; ECONNREFUSED, for example, gives
    // ConnectionRefused.
    int e = errno;
    socks::Reply code = e == ECONNREFUSED ? socks::ConnectionRefused
                        : e == ENETUNREACH ? socks::NetworkUnreachable
                        : e == ETIMEDOUT   ? socks::TtlExpired
                                           : socks::HostUnreachable;
    fail(kConnectFailed, 502, "Bad Gateway", code);
}

void Conn::connected() {
    upstream.clear();
    // The SOCKS success reply carries the local address and port the target connection uses.
    if (is_socks()) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        Endpoint bound;
        if (getsockname(tg.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            bound = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        // Unsent method and auth replies go ahead of the success reply; bytes the client sent
        // early go to the target.
        std::string pending_out = out.substr(out_off) + socks::reply(socks::Succeeded, bound);
        out.clear();
        out_off = 0;
        start_tunnel(std::move(pending_out), std::move(in));
        return;
    }
    if (req.connect) {
        start_tunnel("HTTP/1.1 200 Connection established\r\n\r\n", std::move(in));
        return;
    }
    bool v6 = req.host.find(':') != std::string::npos;
    // Same host:port form as in http_head, so the next request can match this connection for
    // reuse.
    upstream = (v6 ? "[" + req.host + "]" : req.host) + ":" + std::to_string(req.port);
    start_http_request();
}

void Conn::start_http_request() {
    st = St::HttpForward;
    deadline = now_ms() + int64_t(s->timeouts.idle) * 1000;
    // The request head is rewritten for the upstream before any body bytes.
    tout = upstream_request_head(req);
    tout_off = 0;
    reqf = request_body(req);
    resp_head_done = false;
    resp_keep_alive = false;
    tin.clear();
    // Body bytes already read with the head are framed now; the rest arrive through on_client.
    if (!in.empty()) {
        auto n = reqf.feed(in);
        if (!n) {
            fail(kBadRequest, 400, "Bad Request", socks::GeneralFailure);
            return;
        }
        tout.append(in, 0, *n);
        in.erase(0, *n);
    }
    if (!flush_tout()) {
        // A kept connection that the server closed meanwhile: one more try on a fresh one.
        close_target();
        begin_target(req.host, req.port);
    }
}

// Returns false on a malformed response; otherwise appends the parts meant for the client to out
// and updates the framing state.
bool Conn::feed_response(std::string_view data) {
    while (!data.empty()) {
        if (!resp_head_done) {
            tin.append(data);
            data = {};
            auto r = parse_response_head(tin);
            if (r.status == ParseStatus::NeedMore) return true;
            if (r.status != ParseStatus::Ok) return false;
            out.append(tin, 0, r.head_size);
            std::string rest = tin.substr(r.head_size);
            tin.clear();
            // Interim 1xx replies other than 101 pass through to the client, and parsing starts
            // again for the final head, with any remaining bytes fed back through this function.
            if (r.resp.status >= 100 && r.resp.status < 200 && r.resp.status != 101) {
                data = {};
                if (!rest.empty() && !feed_response(rest)) return false;
                return true;
            }
            if (r.resp.status == 101) {
                // Protocol switch (WebSocket over a plain proxy request): both sides become a tunnel.
                switch_tunnel = true;
                // Bytes after a 101 head already belong to the new protocol and go to the client
                // unparsed.
                out += rest;
                return true;
            }
            resp_head_done = true;
            resp_keep_alive = r.resp.keep_alive;
            // A response to HEAD has no body whatever its headers say.
            respf = response_body(r.resp, req.method == "HEAD");
            if (!rest.empty()) {
                auto n = respf.feed(rest);
                if (!n) return false;
                out.append(rest, 0, *n);
                if (*n < rest.size()) resp_keep_alive = false;  // bytes beyond the response: do not reuse
            }
            return true;
        }
        auto n = respf.feed(data);
        if (!n) return false;
        out.append(data.substr(0, *n));
        if (*n < data.size()) resp_keep_alive = false;
        data = {};
    }
    return true;
}

void Conn::http_from_target() {
    char buf[16384];
    ssize_t n = recv(tg.fd, buf, sizeof buf, 0);
    // Would-block means no data yet; the target stays registered for reading.
    if (n < 0 && would_block()) return;
    if (n <= 0) {
        // The server closed: fine when its body runs to the close, otherwise the response is cut.
        if (resp_head_done && respf.mode() == BodyFramer::Mode::UntilClose) {
            close_target();
            resp_keep_alive = false;
            if (!flush_out()) {
                close();
                return;
            }
            finish_log();
            closing(30000);
            return;
        }
        // Nothing has reached the client yet, so a 502 can still be sent.
        if (!resp_head_done && out.empty() && tin.empty()) {
            fail(kUpstreamBroken, 502, "Bad Gateway", socks::GeneralFailure);
            return;
        }
        // Part of the response was already sent: the client gets what was buffered and then the
        // connection closes.
        error = kUpstreamBroken;
        flush_out();
        close();
        return;
    }
    // Each read from the target pushes the idle deadline back.
    deadline = now_ms() + int64_t(s->timeouts.idle) * 1000;
    if (!feed_response(std::string_view(buf, size_t(n)))) {
        fail(kUpstreamBroken, 502, "Bad Gateway", socks::GeneralFailure);
        return;
    }
    if (switch_tunnel) {
        finish_log();
        // Response bytes not yet sent become the tunnel's first bytes to the client, and unread
        // client bytes its first bytes to the target.
        start_tunnel(out.substr(out_off), std::move(in));
        return;
    }
    if (!flush_out()) {
        error = kClientGone;
        close();
        return;
    }
    http_maybe_finished();
}

void Conn::http_maybe_finished() {
    // The exchange is finished only when both the request body and the response body are fully
    // framed.
    if (dead || !resp_head_done || !respf.done() || !reqf.done()) return;
    finish_log();
    // The client connection is closed unless both sides keep alive and the client has not sent
    // EOF.
    if (!(req.keep_alive && resp_keep_alive) || client_eof) {
        close_target();
        closing(30000);
        return;
    }
    // The client connection stays open even when the upstream cannot be reused.
    if (!resp_keep_alive) close_target();
    st = St::HttpHead;
    request.clear();
    // Waiting for the next request uses the handshake timeout.
    deadline = now_ms() + int64_t(s->timeouts.handshake) * 1000;
    // A pipelined request that is already buffered is parsed now; no new read event would come for
    // it.
    if (!in.empty()) http_head();
}

void Conn::start_tunnel(std::string to_client, std::string to_target) {
    st = St::Tunnel;
    deadline = now_ms() + int64_t(s->timeouts.idle) * 1000;
    down.pre = std::move(to_client);
    up.pre = std::move(to_target);
    // Bytes read from the client but not yet forwarded are taken off here because pump counts them
    // again when it sends up.pre; bytes_in 100 with 30 pending becomes 70, then 100 again once
    // they are sent.
    bytes_in -= std::min<uint64_t>(bytes_in, up.pre.size());
    // Swapping with empty strings frees their memory, not just their contents.
    std::string().swap(in);
    std::string().swap(out);
    std::string().swap(tout);
    std::string().swap(tin);
    out_off = tout_off = 0;
    req = HttpRequest{};
    // The relay threshold counts only bytes that pass through the tunnel.
    tunnel_base = bytes_in + bytes_out;
    // Pre-loaded bytes are sent at once, without waiting for an event.
    tunnel_step();
}

// Gives the tunnel's sockets, pipes and pending bytes to a relay thread; the connection waits, out of every
// event and time limit, until relay_ended() reports the end.
bool Conn::hand_over() {
    // Without relay threads the tunnel stays on the loop.
    if (!s->relays || s->relays->threads() == 0) return false;
    RelayJob job{this, cl.fd, tg.fd, {}, {}};
    for (auto [f, d] : {std::pair{&job.up, &up}, std::pair{&job.down, &down}}) {
        f->pr = d->pr;
        f->pw = d->pw;
        f->in_pipe = d->in_pipe;
        // Only the unsent part of pre goes to the relay.
        f->pre = d->pre.substr(std::min(d->pre_off, d->pre.size()));
        f->eof = d->eof;
        f->shut = d->shut;
    }
    // If the pool refuses the job, nothing has changed and the tunnel carries on here.
    if (!s->relays->take(std::move(job))) return false;
    // The sockets leave the loop but stay open; the relay thread now owns them.
    for (Side* sd : {&cl, &tg}) {
        if (sd->registered) s->loop.del(sd->fd);
        sd->registered = false;
        sd->mask = 0;
    }
    for (Dir* d : {&up, &down}) {
        d->pr = d->pw = -1;
        d->in_pipe = 0;
        std::string().swap(d->pre);
        d->pre_off = 0;
    }
    cl.fd = tg.fd = -1;
    relayed = true;
    // A deadline of 0 makes tick skip this connection while it is relayed.
    deadline = 0;
    std::vector<IpAddr>().swap(addrs);  // the log needs none of these
    return true;
}

// Adds the relay's byte counts to the connection's totals, then closes it, which writes the log
// line and frees the slot.
void relay_ended(const RelayResult& r) {
    Conn* c = r.owner;
    c->relayed = false;
    c->bytes_in += r.to_target;
    c->bytes_out += r.to_client;
    if (r.timed_out && c->error == kOk && !c->request.empty()) c->error = kTimeout;
    c->close();
}

// Returns false only on a hard error. On would-block it returns true with the state kept, and the
// next event goes on from there. Each round sends pre, drains the pipe, returns an empty pipe,
// passes EOF on, then refills.
bool Conn::pump(Dir& d, int src, int dst, bool to_client) {
    size_t moved = 0;
    for (int round = 0; round < 16 && moved < 4 * kSpliceChunk; ++round) {
        while (d.pre_off < d.pre.size()) {
            ssize_t n = send(dst, d.pre.data() + d.pre_off, d.pre.size() - d.pre_off, MSG_NOSIGNAL);
            // A would-block result leaves pre_off where it is, so the rest is sent on the next
            // writable event.
            if (n < 0) return would_block();
            d.pre_off += size_t(n);
            (to_client ? bytes_out : bytes_in) += size_t(n);
        }
        if (!d.pre.empty()) {
            std::string().swap(d.pre);
            d.pre_off = 0;
        }
        if (d.in_pipe > 0) {
            ssize_t n = splice(d.pr, nullptr, dst, nullptr, d.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0) return would_block();
            d.in_pipe -= size_t(n);
            (to_client ? bytes_out : bytes_in) += size_t(n);
            moved += size_t(n);
            // The destination took only part of the pipe; the next round tries again.
            if (d.in_pipe > 0) continue;
        }
        // The empty pipe goes back to the pool, so an idle direction holds no pipe.
        if (d.pr >= 0) {
            s->put_pipe(d.pr, d.pw);
            d.pr = d.pw = -1;
        }
        if (d.eof) {
            if (!d.shut) {
                ::shutdown(dst, SHUT_WR);
                d.shut = true;
            }
            return true;
        }
        // A pipe is taken only when there is something to read.
        if (!s->get_pipe(d.pr, d.pw)) {
            // No descriptors left for a pipe: copy through user space instead.
            char buf[16384];
            ssize_t n = recv(src, buf, sizeof buf, 0);
            if (n < 0) return would_block();
            if (n == 0) {
                d.eof = true;
                continue;
            }
            // Bytes read this way are sent through pre in the next round.
            d.pre.assign(buf, size_t(n));
            d.pre_off = 0;
            continue;
        }
        ssize_t n = splice(src, nullptr, d.pw, nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0) {
            bool ok = would_block();
            // Nothing to read right now: the pipe is still empty and goes back to the pool.
            s->put_pipe(d.pr, d.pw);
            d.pr = d.pw = -1;
            return ok;
        }
        if (n == 0) {
            d.eof = true;
            continue;
        }
        // The pipe now holds n bytes that the next round sends.
        d.in_pipe = size_t(n);
    }
    // The round limit may end the loop right after the source ended: finish the direction here, or no
    // event would ever come back to it.
    if (d.eof && !d.pending()) {
        if (d.pr >= 0) {
            s->put_pipe(d.pr, d.pw);
            d.pr = d.pw = -1;
        }
        if (!d.shut) {
            ::shutdown(dst, SHUT_WR);
            d.shut = true;
        }
    }
    return true;
}

void Conn::tunnel_step() {
    int64_t now = now_ms();
    uint64_t before = bytes_in + bytes_out;
    // Upstream is pumped before downstream; a hard error in either closes the whole connection.
    if (!pump(up, cl.fd, tg.fd, false) || !pump(down, tg.fd, cl.fd, true)) {
        close();
        return;
    }
    // Only moved bytes push the idle deadline back.
    if (bytes_in + bytes_out != before) deadline = now + int64_t(s->timeouts.idle) * 1000;
    // Both directions have reached EOF and have been flushed, so the tunnel is over.
    if (up.eof && down.eof && !up.pending() && !down.pending()) {
        close();
        return;
    }
    // a tunnel that carries volume goes on on a relay thread
    if (s->relays && bytes_in + bytes_out - tunnel_base >= kRelayAfterBytes) hand_over();
}

// Writes at most one log line per request; http_head resets logged for the next request.
void Conn::finish_log() {
    if (logged) return;
    logged = true;
    LogRecord r;
    r.service = is_socks() ? "SOCKS5" : "PROXY";
    r.port = rt->cfg.listen.port;
    r.error = error;
    r.user = user;
    r.client = client;
    r.remote = remote;
    r.bytes_out = bytes_out;
    r.bytes_in = bytes_in;
    r.request = request;
    s->log.line(r);
}

// Clears upstream too, so a closed target is never matched for reuse.
void Conn::close_target() {
    if (tg.fd < 0) return;
    if (tg.registered) s->loop.del(tg.fd);
    ::close(tg.fd);
    tg.fd = -1;
    tg.registered = false;
    tg.mask = 0;
    upstream.clear();
}

// Idempotent through dead. It cancels a pending lookup, logs if a request was seen, closes every
// socket and pipe, and releases the limits before retiring the object.
void Conn::close() {
    if (dead) return;
    dead = true;
    if (lookup) {
        s->resolver.cancel(lookup);
        lookup = nullptr;
    }
    if (!request.empty()) finish_log();
    close_target();
    if (cl.fd >= 0) {
        if (cl.registered) s->loop.del(cl.fd);
        ::close(cl.fd);
        cl.fd = -1;
    }
    // Pipes still held are closed, not given back to the pool, since they may still hold bytes.
    for (Dir* d : {&up, &down}) {
        if (d->pr >= 0) {
            ::close(d->pr);
            ::close(d->pw);
            d->pr = d->pw = -1;
        }
    }
    // Gives back head bytes still charged, for connections that close during the handshake.
    s->limits.release_head(head_charge);
    // handshaking tells the limits whether this connection still counted as a handshake for its
    // source.
    s->limits.release(client.ip, handshaking);
    --rt->active;
    // Deletion happens later in after_dispatch; the caller may still be inside this object.
    s->retire(this);
}

}  // namespace qjd
