// The event loop: one epoll instance per process, handlers registered by pointer.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <ctime>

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
    // Waits at most `timeout_ms` and dispatches what arrived.
    void run_once(int timeout_ms);
    int fd() const { return ep_; }

private:
    int ep_ = -1;
};

}  // namespace qjd
