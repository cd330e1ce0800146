// Admission limits of one process, so that no single client can use up what every user shares: open
// files, connections that have not got anywhere yet, connections that hold a place without using it,
// and the memory of unfinished request heads.
//
// Out of the files that connections may use (the open-file limit minus the listening sockets and a
// reserve for the log, name queries, signals and pipes), every connection counts two (client and
// target side). Of that connection budget
//   - at most half may be unfinished: accepted, but not yet carrying a tunnel or a forwarded request
//     (the handshake, the request head, the name lookup and the connection attempt until the target
//     answers, all count; so does a kept-alive connection waiting for its next request),
//   - one source address (an IPv6 source by its /64) may hold at most half, and at most 1024
//     unfinished connections at a time (fewer when the budget is small),
//   - one port may hold at most half its "maxconn" unfinished, so that tunnels always keep room there.
// A port counts its connections across reloads: connections accepted before a reload still hold their
// places at the same listen address.
// When a port or the process is full of unfinished connections, a newcomer still gets in if its source
// holds fewer of them than the source that holds the most: the oldest unfinished connection of that
// source is closed to make room. When a port or the process is full of connections of any kind, the
// same goes for all of them: a newcomer whose source holds fewer connections there than the largest
// holder gets in by closing that holder's longest-idle established connection (a tunnel or a
// forwarded request through which no bytes have moved either way for kIdleMs), or else its oldest
// unfinished one. A connection that moves data is never closed for an idle one, so a place is taken
// only from those who hold places without using them. Any number of busy sources then share the room
// between them, and an address that only sends now and then always finds a place.
// Request heads before authentication may use 8 KiB each for free; what they take beyond that comes out
// of a pool of 16 MiB shared by the process.
#pragma once

#include "netaddr.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qjd {

inline constexpr size_t kFreeHeadBytes = 8 * 1024;
inline constexpr size_t kHeadPoolBytes = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxSourceHandshakes = 1024;
// Seconds a new connection has for its handshake or first request head; bytes that trickle in do not
// extend it.
inline constexpr uint32_t kFirstRequestSeconds = 10;
// An established connection without a byte either way for this long may make room for a newcomer.
inline constexpr int64_t kIdleMs = 2000;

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

// A connection as admission keeps it; the connection embeds one and `owner` leads back to it. An
// unfinished one is in the process's and its port's lists of unfinished connections, oldest first; an
// established one is in its source's lists of established connections at the process and at its port,
// the least recently active first.
struct PortUse;
struct Admitted {
    enum class State : uint8_t { Out, Unfinished, Established };
    Admitted *prev = nullptr, *next = nullptr;
    Admitted *port_prev = nullptr, *port_next = nullptr;
    PortUse* port = nullptr;
    IpAddr key;
    State state = State::Out;
    // When bytes last moved (now_ms()); a relay thread that carries the tunnel writes it too. The lists
    // of established connections are in the order of `listed_ms`, the time as the main loop last saw it.
    std::atomic<int64_t> active_ms{0};
    int64_t listed_ms = 0;
    void* owner = nullptr;

    bool unfinished() const { return state == State::Unfinished; }
    bool established() const { return state == State::Established; }
};

// The connections that one source holds in one place (a port, or the process).
struct SourceUse {
    IpAddr key;
    uint32_t count = 0;                             // unfinished and established
    uint32_t established = 0;                       // of them established
    Admitted *idlest = nullptr, *latest = nullptr;  // the established ones, the least recently active first
};

// The connections of every source in one place, and the sources ranked by how many they hold.
class Sources {
public:
    SourceUse& add(const IpAddr& key);
    void remove(const IpAddr& key);
    SourceUse* find(const IpAddr& key);
    uint32_t of(const IpAddr& key) const;
    bool empty() const { return use_.empty(); }
    // Largest holder first.
    struct Rank {
        bool operator()(const std::pair<uint32_t, SourceUse*>& a, const std::pair<uint32_t, SourceUse*>& b) const {
            return a.first != b.first ? a.first > b.first : std::less<SourceUse*>()(a.second, b.second);
        }
    };
    const std::set<std::pair<uint32_t, SourceUse*>, Rank>& ranked() const { return ranked_; }

private:
    std::unordered_map<IpAddr, SourceUse, SourceKeyHash> use_;
    std::set<std::pair<uint32_t, SourceUse*>, Rank> ranked_;
};

// One listen address's connections. It outlives a reload that keeps the address, so that connections
// accepted before and after count together. A port's connections come from a few sources as a rule:
// they are kept in a plain array, searched from end to end, which costs a tunnel far less memory than
// a table would.
struct PortUse {
    uint32_t active = 0;                            // all connections
    uint32_t unfinished = 0;                        // of them unfinished
    Admitted *oldest = nullptr, *newest = nullptr;  // unfinished, oldest first
    std::unique_ptr<Holders> holders;               // unfinished by source, while there are any
    std::vector<SourceUse> sources;                 // all by source

    SourceUse* find(const IpAddr& key);
    uint32_t of(const IpAddr& key) const;
    void add(const IpAddr& key);
    void remove(const IpAddr& key);
};

class ConnLimits {
public:
    enum class Verdict { Admit, Refuse, Evict };
    struct Decision {
        Verdict verdict = Verdict::Refuse;
        Admitted* victim = nullptr;  // with Evict: close this one, then ask again
    };

    void set_file_limit(size_t limit) { file_limit_ = limit; }
    // May a new connection from `source` come in to `port`, whose service allows `maxconn`? `now` in
    // now_ms() time tells which established connections are idle.
    Decision admit(const IpAddr& source, size_t listeners, PortUse& port, uint32_t maxconn, int64_t now);
    // Counts an admitted connection: unfinished until finish().
    void enter(Admitted& p, const IpAddr& source, PortUse& port);
    // The connection carries a tunnel or a forwarded request now.
    void finish(Admitted& p, int64_t now);
    // Bytes moved through an established connection.
    void touch(Admitted& p, int64_t now);
    // A kept-alive connection waits for its next request: unfinished again, as the newest.
    void reenter(Admitted& p);
    // The connection closed (or is closing and holds its place no more).
    void release(Admitted& p);
    // Charges an unfinished head of `size` bytes; `charged` is what this connection holds already.
    bool charge_head(size_t& charged, size_t size);
    void release_head(size_t& charged);

    size_t connections() const { return connections_; }
    size_t handshakes() const { return handshakes_; }
    size_t head_pool_used() const { return head_pool_; }

private:
    void leave_unfinished(Admitted& p);
    void leave_established(Admitted& p);
    void to_end(Admitted& p);
    Admitted* idlest(SourceUse& use, int64_t now);
    Decision make_room(const std::vector<SourceUse*>& largest, Admitted* oldest, bool at_port, int64_t now);

    size_t file_limit_ = 1024;
    size_t connections_ = 0;
    size_t handshakes_ = 0;
    size_t head_pool_ = 0;
    Admitted *oldest_ = nullptr, *newest_ = nullptr;
    Sources sources_;
    Holders pending_;
};

}  // namespace qjd
