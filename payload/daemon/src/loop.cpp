/*
 * Dispatches epoll events to the handler pointer stored with each registration, then runs hooks
 * and due timers, round after round until stop(); each wait ends by the nearest timer's due time.
 */
#include "loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace qjd {

Loop::Loop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    // Without an epoll instance no handler could ever run, so the process ends here.
    if (ep_ < 0) std::abort();
}

Loop::~Loop() {
    if (ep_ >= 0) close(ep_);
}

bool Loop::add(int fd, Handler* h, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = h;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Loop::mod(int fd, Handler* h, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = h;
    return epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Loop::del(int fd) { epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); }

void Loop::after_dispatch(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

void Loop::every(int64_t period_ms, std::function<void(int64_t)> fn) {
    timers_.push_back(Timer{period_ms, now_ms() + period_ms, std::move(fn)});
}

void Loop::run_once(int timeout_ms) {
    epoll_event evs[256];
    int n = epoll_wait(ep_, evs, 256, timeout_ms);
    if (n < 0) return;  // EINTR
    for (int i = 0; i < n; ++i) {
        auto* h = static_cast<Handler*>(evs[i].data.ptr);
        // A registration made with a null handler gets its events dropped.
        if (h) h->on_event(evs[i].events);
    }
}

void Loop::run() {
    stopped_ = false;
    while (!stopped_) {
        int timeout = -1;
        if (!timers_.empty()) {
            int64_t due = timers_.front().due;
            for (const auto& t : timers_) due = std::min(due, t.due);
            // Waits until the earliest timer: due at 1500 with now at 1200 gives 300 ms; a timer
            // already past due gives 0, a plain poll.
            timeout = int(std::max<int64_t>(0, due - now_ms()));
        }
        run_once(timeout);
        for (auto& hook : hooks_) {
            hook();
            if (stopped_) return;
        }
        int64_t now = now_ms();
        for (auto& t : timers_) {
            if (now < t.due) continue;
            t.fn(now);
            if (stopped_) return;
            // The next run is counted from this run's time, not the old due time, so a late round
            // delays later ones too.
            t.due = now + t.period;
        }
    }
}

}  // namespace qjd
