// One direction of a tunnel, the same record on the main loop and on a relay thread, so that a tunnel
// handed over moves as it stands. Bytes go socket -> pipe -> socket with splice(); bytes that were already
// read into user space before the tunnel started (or while no pipe could be had) go first from `pre`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qjd {

// Once one side of a tunnel has ended, the other has this long without a byte before the tunnel closes
// whole (or the idle limit, when shorter): a peer that never closes must not keep the other side's
// sockets and the tunnel's place for the whole idle limit after its partner has gone.
inline constexpr uint32_t kDrainSeconds = 5;

struct Direction {
    int pr = -1, pw = -1;  // the splice pipe, held only while bytes are in it
    size_t in_pipe = 0;
    std::string pre;
    size_t pre_off = 0;
    bool eof = false;   // the source has ended
    bool shut = false;  // and the destination has been told (SHUT_WR)
    uint64_t bytes = 0; // delivered to the destination since the tunnel began

    bool wants_read() const { return !eof && in_pipe == 0 && pre_off >= pre.size(); }
    bool pending() const { return in_pipe > 0 || pre_off < pre.size(); }
    bool finished() const { return eof && shut; }
};

// Seconds without a byte after which a tunnel closes: the idle limit, or the drain limit once a side ended.
inline uint32_t tunnel_limit(const Direction& up, const Direction& down, uint32_t idle_s) {
    return up.eof || down.eof ? std::min(idle_s, kDrainSeconds) : idle_s;
}

}  // namespace qjd
