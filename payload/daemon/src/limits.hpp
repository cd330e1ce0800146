// Admission limits of one process, so that no single client can use up what every user shares: open
// files, connections that have not got anywhere yet, and the memory of unfinished request heads.
//
// Out of the files that connections may use (the open-file limit minus the listening sockets and a
// reserve for the log, name queries, signals and pipes), every connection counts two (client and
// target side). Of that connection budget
//   - at most half may be unfinished: accepted, but not yet carrying a tunnel or a forwarded request
//     (the handshake, the request head, the name lookup and the connection attempt until the target
//     answers, all count; so does a kept-alive connection waiting for its next request),
//   - one source address (an IPv6 source by its /64) may hold at most three quarters, and at most 1024
//     unfinished connections at a time (fewer when the budget is small),
//   - one port may hold at most half its "maxconn" unfinished, so that tunnels always keep room there.
// When a port or the process is full of unfinished connections, a newcomer still gets in if its source
// holds fewer of them than the source that holds the most: the oldest unfinished connection of that
// source is closed to make room. Any number of busy sources then share the room between them, and an
// address that only sends now and then always finds a place.
// Request heads before authentication may use 8 KiB each for free; what they take beyond that comes out
// of a pool of 16 MiB shared by the process.
#pragma once

#include "netaddr.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

namespace qjd {

inline constexpr size_t kFreeHeadBytes = 8 * 1024;
inline constexpr size_t kHeadPoolBytes = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxSourceHandshakes = 1024;
// Seconds a new connection has for its handshake or first request head; bytes that trickle in do not
// extend it.
inline constexpr uint32_t kFirstRequestSeconds = 10;

struct AdmissionFigures {
    size_t connections = 0;       // budget of the whole process
    size_t handshakes = 0;        // unfinished connections in the whole process
    size_t per_source = 0;        // connections of one source
    size_t source_handshakes = 0;  // unfinished connections of one source
};

// The figures above for an open-file limit and a number of listening sockets.
AdmissionFigures admission_figures(size_t file_limit, size_t listeners);
// Unfinished connections one port may hold.
uint32_t port_unfinished_cap(uint32_t maxconn);

// A source as admission counts it: IPv4-mapped addresses as IPv4, IPv6 by the /64.
IpAddr source_key(const IpAddr& source);
struct SourceKeyHash {
    size_t operator()(const IpAddr& a) const noexcept;
};

// How many unfinished connections each source holds, and how many sources hold each count, so that the
// largest holder is known without a search.
class Holders {
public:
    void add(const IpAddr& key);
    void remove(const IpAddr& key);
    uint32_t of(const IpAddr& key) const;
    uint32_t top() const { return hist_.empty() ? 0 : hist_.rbegin()->first; }
    bool empty() const { return count_.empty(); }

private:
    std::unordered_map<IpAddr, uint32_t, SourceKeyHash> count_;
    std::map<uint32_t, uint32_t> hist_;  // count -> sources holding it
};

// An unfinished connection as admission keeps it: in the process's list and in its port's, oldest first.
// The connection embeds one; `owner` leads back to it.
struct PortUse;
struct Pending {
    Pending *prev = nullptr, *next = nullptr;
    Pending *port_prev = nullptr, *port_next = nullptr;
    PortUse* port = nullptr;
    IpAddr key;
    bool counted = false;
    void* owner = nullptr;
};

// A port's unfinished connections (the counts by source only while there are any).
struct PortUse {
    uint32_t unfinished = 0;
    Pending *oldest = nullptr, *newest = nullptr;
    std::unique_ptr<Holders> holders;
};

class ConnLimits {
public:
    enum class Verdict { Admit, Refuse, Evict };
    struct Decision {
        Verdict verdict = Verdict::Refuse;
        Pending* victim = nullptr;  // with Evict: close this one, then ask again
    };

    void set_file_limit(size_t limit) { file_limit_ = limit; }
    // May a new connection from `source` come in to a port that holds `port_active` connections of
    // `maxconn`, while the process holds `connections`?
    Decision admit(const IpAddr& source, size_t connections, size_t listeners, const PortUse& port, uint32_t maxconn,
                   uint32_t port_active) const;
    // Counts an admitted connection: unfinished until finish().
    void enter(Pending& p, const IpAddr& source, PortUse& port);
    // The connection carries a tunnel or a forwarded request now.
    void finish(Pending& p);
    // A kept-alive connection waits for its next request: unfinished again, as the newest.
    void reenter(Pending& p);
    // The connection closed.
    void release(Pending& p);
    // Charges an unfinished head of `size` bytes; `charged` is what this connection holds already.
    bool charge_head(size_t& charged, size_t size);
    void release_head(size_t& charged);

    size_t handshakes() const { return handshakes_; }
    size_t head_pool_used() const { return head_pool_; }

private:
    size_t file_limit_ = 1024;
    size_t handshakes_ = 0;
    size_t head_pool_ = 0;
    Pending *oldest_ = nullptr, *newest_ = nullptr;
    std::unordered_map<IpAddr, uint32_t, SourceKeyHash> totals_;
    Holders pending_;
};

}  // namespace qjd
