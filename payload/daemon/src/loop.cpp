#include "loop.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace qjd {

Loop::Loop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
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

void Loop::run_once(int timeout_ms) {
    epoll_event evs[256];
    int n = epoll_wait(ep_, evs, 256, timeout_ms);
    if (n < 0) return;  // EINTR
    for (int i = 0; i < n; ++i) {
        auto* h = static_cast<Handler*>(evs[i].data.ptr);
        if (h) h->on_event(evs[i].events);
    }
}

}  // namespace qjd
