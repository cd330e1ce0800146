/*
 * Resolves a name without blocking: /etc/hosts first, then the cache, otherwise one UDP query per
 * wanted address type, tried in turn over the configured servers and asked again over TCP when the
 * answer is truncated. resolve() creates a Lookup owned by lookups_, and each Lookup owns up to
 * two Queries. Each Query is registered with the loop as the handler of its own socket and reports
 * through query_done(); finish() runs once both queries are done. Every result, including one
 * known at once, only queues the Lookup in ready_: deliver_ready() hands it to the waiter and
 * frees the Lookup, while tick() drives per-attempt retries and the overall deadline.
 */
#include "resolver.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace qjd {

namespace {
// A missing or unreadable file yields an empty string, which the parsers in configure() take as no
// entries; the text kept is cut to at most 4 MiB.
std::string read_small_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    auto s = ss.str();
    if (s.size() > 4 * 1024 * 1024) s.resize(4 * 1024 * 1024);
    return s;
}
// The ID ties a response to the query that asked it; if getrandom cannot fill both bytes at once,
// the value is derived from the clock instead.
uint16_t random_id() {
    uint16_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) v = uint16_t(now_ms() * 2654435761u >> 7);
    return v;
}
// Time one server gets to answer one attempt before tick() moves on; this is separate from the
// whole lookup's deadline, which is set from timeout_ms_.
constexpr int64_t kAttemptMs = 2000;
}  // namespace

// One DNS question for a single address type of a Lookup, registered with the loop as the handler
// of its socket; r and owner are not owned by it.
struct Resolver::Query final : Handler {
    Resolver* r = nullptr;
    Lookup* owner = nullptr;
    int fd = -1;
    uint16_t id = 0;
    uint16_t qtype = 0;
    // Counts attempts over all servers, including those made before a TCP fallback; send_attempt
    // picks server attempt % servers_.size().
    size_t attempt = 0;
    int64_t attempt_deadline = 0;
    // Set once the query has a result or was given up; on_event ignores events after that, and
    // query_done checks it on both queries to decide when the Lookup is finished.
    bool done = false;
    std::vector<IpAddr> result;
    // A truncated UDP answer is asked again over TCP of the same server: the query with its length in
    // front goes out, the answer with its length comes back. The addresses the truncated answer did
    // carry stand in when TCP fails.
    Endpoint server;
    // Selects which handler on_event runs; it is cleared whenever a new UDP attempt starts.
    bool tcp = false;
    std::string tcp_out, tcp_in;
    // Bytes of tcp_out already sent; a partial send resumes here on the next writable event.
    size_t tcp_sent = 0;
    std::vector<IpAddr> partial;
    uint32_t partial_ttl = 0;

    void on_event(uint32_t events) override;
    void on_udp();
    void on_tcp(uint32_t events);
    // Removes the socket from the loop before closing it, so the loop holds no handler for a
    // closed descriptor; a second call does nothing because fd is then -1.
    void close_fd() {
        if (fd >= 0) {
            r->loop_.del(fd);
            ::close(fd);
            fd = -1;
        }
    }
};

// What resolve() hands out: the request, its waiter and both queries. immediate holds the final
// addresses until delivery, and self points at its own node in lookups_ so deliver_ready can erase
// it without a search.
struct Resolver::Lookup {
    std::string name;
    Family family = Family::V4;
    ResolveWaiter* waiter = nullptr;
    int64_t deadline = 0;
    std::unique_ptr<Query> q4, q6;
    std::vector<IpAddr> immediate;
    // Set when the result is decided or the lookup is cancelled; it keeps finish() and tick() from
    // acting twice and means the lookup is queued in ready_.
    bool finished = false;
    std::list<std::unique_ptr<Lookup>>::iterator self;
};

Resolver::Resolver(Loop& loop) : loop_(loop) {}

// Closes the sockets of lookups still pending, so the loop is left with no handler pointing into
// Queries freed along with lookups_.
Resolver::~Resolver() {
    for (auto& l : lookups_) {
        if (l->q4) l->q4->close_fd();
        if (l->q6) l->q6->close_fd();
    }
}

void Resolver::configure(const std::vector<Endpoint>& nservers, uint32_t cache_size, uint32_t timeout_s) {
    servers_ = nservers;
    if (servers_.empty()) servers_ = dns::parse_resolv_conf(read_small_file("/etc/resolv.conf"));
    if (servers_.empty()) servers_.push_back(Endpoint{*parse_ip("127.0.0.1"), 53});
    hosts_ = dns::parse_hosts(read_small_file("/etc/hosts"));
    cache_size_ = cache_size;
    // A zero timeout is raised to one second; a timeout of 15 gives 15000 ms.
    timeout_ms_ = std::max<uint32_t>(timeout_s, 1) * 1000;
    // Cached answers from the previous configuration are dropped.
    cache_.clear();
}

Resolver::Lookup* Resolver::resolve(std::string_view name, Family family, ResolveWaiter* w) {
    auto l = std::make_unique<Lookup>();
    l->name.assign(name);
    l->family = family;
    l->waiter = w;
    l->deadline = now_ms() + timeout_ms_;
    Lookup* raw = l.get();
    // The Lookup is listed before any result can be queued, so every path below leaves it owned by
    // lookups_ until deliver_ready erases it.
    lookups_.push_front(std::move(l));
    raw->self = lookups_.begin();

    auto want4 = family != Family::V6, want6 = family != Family::V4;
    auto order = [&](std::vector<IpAddr> v) {
        std::vector<IpAddr> out;
        bool six_first = family == Family::V6 || family == Family::V64;
        for (int pass = 0; pass < 2; ++pass)
            for (auto& a : v)
                if (a.v6 == (pass == 0 ? six_first : !six_first) && (a.v6 ? want6 : want4)) out.push_back(a);
        return out;
    };
    // A hosts entry answers at once without asking any server; the result is still only queued, so
    // the waiter hears of it from deliver_ready, never from inside resolve.
    if (auto it = hosts_.find(raw->name); it != hosts_.end()) {
        raw->immediate = order(it->second);
        raw->finished = true;
        ready_.push_back(raw);
        return raw;
    }
    bool cached = true;
    std::vector<IpAddr> from_cache;
    int64_t now = now_ms();
    // Each wanted type needs a live entry keyed by its type number, a slash and the name; one
    // missing or expired type sends fresh queries for every wanted type, so a cached half is never
    // mixed with a new one.
    for (uint16_t t : {dns::kTypeA, dns::kTypeAAAA}) {
        if ((t == dns::kTypeA && !want4) || (t == dns::kTypeAAAA && !want6)) continue;
        auto it = cache_.find(std::to_string(t) + "/" + raw->name);
        if (it == cache_.end() || it->second.expires < now) {
            cached = false;
            break;
        }
        from_cache.insert(from_cache.end(), it->second.addrs.begin(), it->second.addrs.end());
    }
    // With cache_size_ 0 the cache is bypassed even if it still holds entries.
    if (cached && cache_size_ > 0) {
        raw->immediate = order(from_cache);
        raw->finished = true;
        ready_.push_back(raw);
        return raw;
    }
    if (want4) start_query(raw, dns::kTypeA);
    if (want6) start_query(raw, dns::kTypeAAAA);
    return raw;
}

void Resolver::start_query(Lookup* l, uint16_t qtype) {
    auto q = std::make_unique<Query>();
    q->r = this;
    q->owner = l;
    q->qtype = qtype;
    Query* raw = q.get();
    (qtype == dns::kTypeA ? l->q4 : l->q6) = std::move(q);
    send_attempt(raw);
}

void Resolver::send_attempt(Query* q) {
    q->close_fd();
    q->tcp = false;
    // Each server is tried twice in round robin: with two servers, attempts 0 to 3 go to servers
    // 0, 1, 0, 1.
    size_t tries = servers_.size() * 2;
    while (q->attempt < tries) {
        const auto& srv = servers_[q->attempt % servers_.size()];
        ++q->attempt;
        q->id = random_id();
        auto pkt = dns::build_query(q->id, q->owner->name, q->qtype);
        // A name that cannot be built into a query, or a socket that cannot be created, ends the
        // query with no addresses instead of trying other servers.
        if (pkt.empty()) break;
        int fd = socket(srv.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_storage ss;
        socklen_t len = to_sockaddr(srv, ss);
        // A connected UDP socket receives datagrams only from that server; a failed connect or
        // send moves on to the next server at once.
        if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || send(fd, pkt.data(), pkt.size(), 0) < 0) {
            ::close(fd);
            continue;
        }
        q->fd = fd;
        q->server = srv;
        q->attempt_deadline = now_ms() + kAttemptMs;
        loop_.add(fd, q, EPOLLIN);
        return;
    }
    // With every attempt used up, the query ends empty and nothing is cached.
    query_done(q, {}, 0, false);
}

void Resolver::ask_over_tcp(Query* q, const dns::Answer& truncated) {
    q->close_fd();
    q->partial = truncated.addrs;
    q->partial_ttl = truncated.ttl;
    // The TCP query reuses the UDP query's ID, which parse_response checks against the answer.
    auto pkt = dns::build_query(q->id, q->owner->name, q->qtype);
    int fd = socket(q->server.ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(q->server, ss);
    // EINPROGRESS is the normal start of a non-blocking connect; its outcome arrives as a writable
    // or error event in on_tcp.
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0) ::close(fd);
        tcp_failed(q);
        return;
    }
    q->fd = fd;
    q->tcp = true;
    // The message goes out behind a two-byte big-endian length: a 29-byte query is sent as 0x00
    // 0x1d followed by the query.
    q->tcp_out.assign({char(pkt.size() >> 8), char(pkt.size() & 0xff)});
    q->tcp_out += pkt;
    q->tcp_sent = 0;
    q->tcp_in.clear();
    q->attempt_deadline = now_ms() + kAttemptMs;
    loop_.add(fd, q, EPOLLOUT | EPOLLIN);
}

void Resolver::tcp_failed(Query* q) {
    q->close_fd();
    q->tcp = false;
    // Addresses from the truncated answer are returned but not cached; without them, the query
    // goes back to UDP on the next server in turn.
    if (!q->partial.empty()) query_done(q, std::move(q->partial), q->partial_ttl, false);
    else send_attempt(q);
}

void Resolver::Query::on_event(uint32_t events) {
    // Events that arrive after the query is done or its socket closed are dropped.
    if (done || fd < 0) return;
    if (tcp) on_tcp(events);
    else on_udp();
}

void Resolver::Query::on_tcp(uint32_t events) {
    // An error or hangup with no data pending fails the attempt; when EPOLLIN is also set,
    // whatever arrived is read first.
    if (events & (EPOLLERR | EPOLLHUP) && !(events & EPOLLIN)) {
        r->tcp_failed(this);
        return;
    }
    while (tcp_sent < tcp_out.size()) {
        ssize_t n = send(fd, tcp_out.data() + tcp_sent, tcp_out.size() - tcp_sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            r->tcp_failed(this);
            return;
        }
        tcp_sent += size_t(n);
        // Once everything is sent, interest narrows to EPOLLIN so the loop stops waking for a
        // writable socket.
        if (tcp_sent == tcp_out.size()) r->loop_.mod(fd, this, EPOLLIN);
    }
    char buf[4096];
    while (true) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // recv returning 0 means the server closed the connection before a whole answer came.
        if (n <= 0) {
            r->tcp_failed(this);
            return;
        }
        tcp_in.append(buf, size_t(n));
        if (tcp_in.size() < 2) continue;
        // The first two bytes give the answer's length: 0x01 0x2c means 300, so 302 bytes must
        // have arrived before parsing.
        size_t want = (size_t(uint8_t(tcp_in[0])) << 8) | uint8_t(tcp_in[1]);
        if (tcp_in.size() < 2 + want) continue;
        auto a = dns::parse_response(std::string_view(tcp_in).substr(2, want), id, owner->name, qtype);
        // rcode 0 and 3 are the DNS codes for success and for no such name; both count as a final
        // answer, the latter with no addresses. A truncated answer over TCP counts as a failure.
        if (a && (a->rcode == 0 || a->rcode == 3) && !a->truncated)
            r->query_done(this, std::move(a->addrs), a->ttl, true);
        else r->tcp_failed(this);
        return;
    }
}

void Resolver::Query::on_udp() {
    char buf[1500];
    while (true) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            r->send_attempt(this);  // ICMP unreachable and the like: next server
            return;
        }
        auto a = dns::parse_response(std::string_view(buf, size_t(n)), id, owner->name, qtype);
        if (!a) continue;  // not ours: keep waiting for the real answer
        // Only a truncated success goes to TCP; a truncated error falls through to the rcode check
        // below.
        if (a->truncated && a->rcode == 0) {
            r->ask_over_tcp(this, *a);
            return;
        }
        if (a->rcode == 0 || a->rcode == 3) {
            r->query_done(this, std::move(a->addrs), a->ttl, true);
        } else {
            // Other rcodes, such as a server failure, move on to the next server.
            r->send_attempt(this);
        }
        return;
    }
}

void Resolver::query_done(Query* q, std::vector<IpAddr> addrs, uint32_t ttl, bool cacheable) {
    q->close_fd();
    q->done = true;
    // result takes a copy before addrs is moved into the cache.
    q->result = addrs;
    // Failures, empty answers and zero TTLs are not cached, and a full cache is emptied whole
    // rather than losing one entry.
    if (cacheable && cache_size_ > 0 && ttl > 0 && !addrs.empty()) {
        if (cache_.size() >= cache_size_) cache_.clear();
        // The TTL is capped at one hour: a TTL of 86400 s keeps the entry for 3,600,000 ms.
        cache_[std::to_string(q->qtype) + "/" + q->owner->name] =
            CacheEntry{std::move(addrs), now_ms() + int64_t(std::min<uint32_t>(ttl, 3600)) * 1000};
    }
    Lookup* l = q->owner;
    // A query slot left empty because its type was not wanted counts as done.
    if ((!l->q4 || l->q4->done) && (!l->q6 || l->q6->done)) finish(l);
}

void Resolver::finish(Lookup* l) {
    // Prevents a second queueing when tick's expiry and a late query_done both reach here.
    if (l->finished) return;
    l->finished = true;
    std::vector<IpAddr> out;
    bool six_first = l->family == Family::V6 || l->family == Family::V64;
    // Addresses follow the preferred family: for V6 and V64 the AAAA results come first, otherwise
    // the A results do.
    Query* first = six_first ? l->q6.get() : l->q4.get();
    Query* second = six_first ? l->q4.get() : l->q6.get();
    if (first) out.insert(out.end(), first->result.begin(), first->result.end());
    if (second) out.insert(out.end(), second->result.begin(), second->result.end());
    l->immediate = std::move(out);
    ready_.push_back(l);
}

void Resolver::cancel(Lookup* l) {
    if (!l) return;
    // With the waiter cleared, deliver_ready frees the lookup without calling anyone; a lookup
    // that is already finished is already queued in ready_.
    l->waiter = nullptr;
    if (l->q4) l->q4->close_fd();
    if (l->q6) l->q6->close_fd();
    if (!l->finished) {
        l->finished = true;
        ready_.push_back(l);  // freed by deliver_ready
    }
}

void Resolver::deliver_ready() {
    while (!ready_.empty()) {
        // ready_ is taken as a batch because on_resolved may start new lookups that queue onto
        // ready_; the outer loop delivers those too.
        auto batch = std::move(ready_);
        ready_.clear();
        for (Lookup* l : batch) {
            ResolveWaiter* w = l->waiter;
            // The waiter and the addresses are taken out before erase frees the Lookup, and the
            // waiter is called last, when the lookup is already gone.
            auto addrs = std::move(l->immediate);
            if (l->q4) l->q4->close_fd();
            if (l->q6) l->q6->close_fd();
            lookups_.erase(l->self);
            if (w) w->on_resolved(std::move(addrs));
        }
    }
}

// The scan only collects; retries and expiries are acted on afterwards, and an expired lookup is
// not retried.
void Resolver::tick(int64_t now) {
    std::vector<Query*> retry;
    std::vector<Lookup*> expired;
    for (auto& l : lookups_) {
        if (l->finished) continue;
        if (now >= l->deadline) {
            expired.push_back(l.get());
            continue;
        }
        for (Query* q : {l->q4.get(), l->q6.get()})
            if (q && !q->done && now >= q->attempt_deadline) retry.push_back(q);
    }
    for (auto* q : retry) {
        // A TCP attempt that ran out of time falls back just as a failed one does.
        if (q->tcp) tcp_failed(q);
        else send_attempt(q);
    }
    for (auto* l : expired) {
        // Queries still open are given up with no result, so finish() returns only what the other
        // query found: if A answered and AAAA timed out, only IPv4 addresses come back.
        for (Query* q : {l->q4.get(), l->q6.get()})
            if (q && !q->done) {
                q->close_fd();
                q->done = true;
            }
        finish(l);
    }
}

}  // namespace qjd
