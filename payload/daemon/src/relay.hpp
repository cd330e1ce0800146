// Relay threads: established tunnels move their bytes on threads of their own, one epoll instance each,
// so that the relay work of one process spreads over the cores it is given while the main loop keeps
// accepting, authenticating and connecting. Bytes go socket -> pipe -> socket with splice(); a tunnel
// holds a pipe only while bytes are in it, so an idle tunnel costs no more than before.
#pragma once

#include "direction.hpp"
#include "loop.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qjd {

struct Connection;

// A tunnel handed over: its two sockets (already out of the main loop) and both directions as they stand,
// bytes already in a pipe or read into user space first, the ends seen so far still seen.
struct RelayJob {
    Connection* owner = nullptr;
    int client = -1, target = -1;
    Direction up, down;  // client -> target, target -> client
    // Where the thread notes when bytes last moved (now_ms()), for admission to see idle tunnels; it
    // belongs to the owner, which outlives the tunnel's time on the thread.
    std::atomic<int64_t>* active = nullptr;
};

// A tunnel moves to a relay thread once it has carried this much: short and quiet connections stay on the
// main loop, where they cost nothing more than before.
inline constexpr uint64_t kRelayAfterBytes = 256 << 10;

// How a tunnel ended; delivered on the main loop.
struct RelayResult {
    Connection* owner = nullptr;
    uint64_t to_target = 0, to_client = 0;  // bytes the tunnel moved, on the main loop before the hand-over too
    bool timed_out = false;
};

// Pipe capacity asked for (the kernel caps it at /proc/sys/fs/pipe-max-size and may refuse; then the
// default stays): fewer, larger splice() calls per byte.
inline constexpr int kRelayPipeSize = 1 << 20;
// Gives a new pipe the larger capacity where the kernel allows it.
void widen_pipe(int pipe_fd);

// Empty splice pipes kept for reuse, so that a new tunnel seldom pays for pipe2() and the resize; up to
// `cap` are kept, the rest are closed. One stock per thread: it takes no lock.
class PipeStock {
public:
    explicit PipeStock(size_t cap) : cap_(cap) {}
    ~PipeStock() { clear(); }
    PipeStock(const PipeStock&) = delete;
    PipeStock& operator=(const PipeStock&) = delete;
    // A pipe from the stock, else a new one with the larger capacity; false when none can be made.
    bool take(int& r, int& w);
    // Back into the stock (it must be empty), or closed when the stock is full.
    void give(int r, int w);
    void clear();
    bool empty() const { return spare_.empty(); }

private:
    size_t cap_;
    std::vector<std::pair<int, int>> spare_;
};

class RelayPool {
public:
    // `done` runs on the main loop (or inside stop()) once per tunnel, after both sockets are closed.
    RelayPool(Loop& main_loop, size_t threads, std::function<void(const RelayResult&)> done);
    ~RelayPool();
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;

    // Takes over the sockets (moving from `job`); false, leaving `job` as it was, when no thread runs.
    // `thread`, when given, tells which thread took it.
    bool take(RelayJob&& job, size_t* thread = nullptr);
    // Asks `thread` to close the tunnel of `owner` now; its result comes as for any other end (nothing
    // happens when the tunnel has ended already).
    void end_early(Connection* owner, size_t thread);
    // Seconds without traffic after which a tunnel is closed.
    void set_idle(uint32_t seconds) { idle_s_.store(seconds); }
    // Ends every tunnel (delivering its result) and stops the threads.
    void stop();
    size_t threads() const;

    struct Thread;

private:
    struct Completions;
    Loop& loop_;
    std::function<void(const RelayResult&)> done_;
    std::atomic<uint32_t> idle_s_{1800};
    std::vector<std::unique_ptr<Thread>> threads_;
    std::unique_ptr<Completions> completions_;
    size_t next_ = 0;
    bool stopped_ = false;
};

// Relay threads for one process: the CPUs this process may run on, shared among `processes` processes;
// none on a single CPU.
size_t relay_thread_count(size_t processes);

}  // namespace qjd
