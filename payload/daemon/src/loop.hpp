// The event loop: one epoll instance per process, handlers registered by pointer, hooks that run after
// each round of events, and repeating timers.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

namespace qjd {

struct Handler {
    virtual void on_event(uint32_t events) = 0;

protected:
    ~Handler() = default;
};

inline int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool add(int fd, Handler* h, uint32_t events);
    bool mod(int fd, Handler* h, uint32_t events);
    void del(int fd);
    int fd() const { return ep_; }

    // Runs after every round of events, in the order added. Work that may free handlers (closing
    // connections, a reload) belongs here rather than in a handler, whose round may still hold events for
    // the handlers it would free.
    void after_dispatch(std::function<void()> hook);
    // Runs `fn` with the time every `period_ms`, counted from the end of its previous run.
    void every(int64_t period_ms, std::function<void(int64_t now)> fn);
    // Dispatches events, then the hooks, then the timers that are due, until stop().
    void run();
    // Ends run() once the hook or timer that calls it returns; nothing after it runs in that round.
    void stop() { stopped_ = true; }

private:
    struct Timer {
        int64_t period = 0, due = 0;
        std::function<void(int64_t)> fn;
    };
    // Waits at most `timeout_ms` (-1: no limit) and dispatches what arrived.
    void run_once(int timeout_ms);

    int ep_ = -1;
    bool stopped_ = false;
    std::vector<std::function<void()>> hooks_;
    std::vector<Timer> timers_;
};

}  // namespace qjd
