// Admission limits of one process, so that no single client can use up what every user shares: open
// files, connections that have not authenticated yet, and the memory of unfinished request heads.
//
// Out of the files that connections may use (the open-file limit minus the listening sockets and a
// reserve for the log, name queries, signals and pipes), every connection counts two (client and
// target side). Of that connection budget
//   - at most half may be unfinished handshakes or first request heads,
//   - one source address (an IPv6 source by its /64) may hold at most three quarters, and at most 1024
//     handshakes at a time (fewer when the budget is small, and at most half the "maxconn" of the service
//     it connects to, so that one source cannot fill a port with connections that never authenticate),
// and request heads before authentication may use 8 KiB each for free; what they take beyond that comes
// out of a pool of 16 MiB shared by the process.
#pragma once

#include "netaddr.hpp"

#include <cstddef>
#include <cstdint>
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
    size_t handshakes = 0;        // unfinished handshakes in the whole process
    size_t per_source = 0;        // connections of one source
    size_t source_handshakes = 0; // unfinished handshakes of one source
};

// The figures above for an open-file limit and a number of listening sockets.
AdmissionFigures admission_figures(size_t file_limit, size_t listeners);

class ConnLimits {
public:
    void set_file_limit(size_t limit) { file_limit_ = limit; }
    // Counts a new connection from `source` to a service with `maxconn` as a handshake, or says no.
    bool admit(const IpAddr& source, size_t connections, size_t listeners, uint32_t maxconn = UINT32_MAX);
    // The connection finished its handshake (authenticated and asked for a target).
    void handshake_done(const IpAddr& source);
    void release(const IpAddr& source, bool handshaking);
    // Charges an unfinished head of `size` bytes; `charged` is what this connection holds already.
    bool charge_head(size_t& charged, size_t size);
    void release_head(size_t& charged);

    size_t handshakes() const { return handshakes_; }
    size_t head_pool_used() const { return head_pool_; }

private:
    struct Use {
        uint32_t total = 0, handshaking = 0;
    };
    struct KeyHash {
        size_t operator()(const IpAddr& a) const noexcept;
    };
    static IpAddr key(const IpAddr& source);
    size_t file_limit_ = 1024;
    size_t handshakes_ = 0;
    size_t head_pool_ = 0;
    std::unordered_map<IpAddr, Use, KeyHash> sources_;
};

}  // namespace qjd
