/*
 * Runs established tunnels on worker threads, each with its own epoll instance and eventfd. The
 * main loop hands a tunnel over through RelayPool::take, which queues it in a thread's inbox under
 * that thread's mutex and wakes it. The thread turns the job into a Relay, registers both sockets
 * edge-triggered and moves bytes with splice() through pipes from its own PipeStock. When a tunnel
 * ends, its result goes to Completions, whose eventfd the main loop watches, so `done` runs there.
 * stop() joins every thread and then reports what was still open or queued.
 */
#include "relay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <tuple>

namespace qjd {
namespace {

// At most this many bytes per direction and turn, so that one fast tunnel does not starve the others of
// its thread.
constexpr size_t kFairShare = 4 * size_t(kRelayPipeSize);
// Pipes a thread keeps ready between uses.
constexpr size_t kSparePipes = 8;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Retries only on EINTR; any other failure is ignored, since a counter that cannot take more is
// already nonzero and so already pending.
void wake(int efd) {
    uint64_t one = 1;
    while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {}
}

// One read resets the eventfd counter to zero, so the loop normally ends at the second read with
// EAGAIN.
void drain(int efd) {
    uint64_t v;
    while (::read(efd, &v, sizeof v) > 0) {}
}

// Wait: nothing can move until an event comes. More: the fair share ran out with work possibly
// left, so the tunnel gets another turn. Failed: the tunnel must end.
enum class Pumped { Wait, More, Failed };

}  // namespace

// F_SETPIPE_SZ acts on the whole pipe through either end; its result is ignored, so a refused pipe
// keeps the default capacity.
void widen_pipe(int pipe_fd) { fcntl(pipe_fd, F_SETPIPE_SZ, kRelayPipeSize); }

// Reuses the most recently given pipe first. Otherwise it makes a nonblocking pipe; failure, for
// example at the descriptor limit, sends pump() to its user-space copy.
bool PipeStock::take(int& r, int& w) {
    if (!spare_.empty()) {
        std::tie(r, w) = spare_.back();
        spare_.pop_back();
        return true;
    }
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    widen_pipe(p[1]);
    r = p[0];
    w = p[1];
    return true;
}

// Thread::put_pipe gives back only pipes with nothing in them, so bytes from one tunnel never
// reach the next.
void PipeStock::give(int r, int w) {
    if (spare_.size() < cap_) {
        spare_.emplace_back(r, w);
        return;
    }
    ::close(r);
    ::close(w);
}

void PipeStock::clear() {
    for (auto [r, w] : spare_) {
        ::close(r);
        ::close(w);
    }
    spare_.clear();
}

// What a socket is known to allow without blocking. Events are edge-triggered: a flag goes up with an
// event that reports the state and comes down only when a call finds the socket not ready (EAGAIN, or a
// send that took less than it was given, after which the kernel reports the next free space), so that
// a quiet direction costs no calls at all until an event says that something has come.
struct Ready {
    // Both flags start true, so the first pump tries each socket once and learns its real state
    // from that call.
    bool in = true, out = true;
    void seen(uint32_t events) {
        // Hangups and errors raise both flags, so the next call reports the end (a zero read) or
        // the error instead of waiting for an event.
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) in = true;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) out = true;
    }
};

// `dead` marks a tunnel already closed and reported; later steps, timeouts and end requests skip
// it until the round's graveyard pass frees it. `queued` keeps it from entering `again` twice.
struct Relay {
    Connection* owner = nullptr;
    int client = -1, target = -1;
    Direction up, down;  // client -> target, target -> client
    Ready cl, tg;
    std::atomic<int64_t>* active = nullptr;
    int64_t deadline = 0;
    bool dead = false;
    bool queued = false;
    bool timed_out = false;
};

// An event's tag: the tunnel, with the lowest bit set for its target socket.
uint64_t tag(Relay* r, bool target) { return reinterpret_cast<uintptr_t>(r) | (target ? 1 : 0); }
// Clears the low bit. Tag 0 is left for the thread's eventfd, which a Relay address never is.
Relay* tagged(uint64_t v) { return reinterpret_cast<Relay*>(uintptr_t(v & ~uint64_t(1))); }

struct RelayPool::Completions final : Handler {
    int efd = -1;
    std::mutex mu;
    std::vector<RelayResult> ready;
    std::function<void(const RelayResult&)>* done = nullptr;
    // Draining before the swap matters: a post that lands after the drain sets the eventfd again,
    // so its result is taken either by this swap or by the next event. The callback runs without
    // the lock held.
    void on_event(uint32_t) override {
        drain(efd);
        std::vector<RelayResult> got;
        {
            std::lock_guard lk(mu);
            got.swap(ready);
        }
        for (const auto& r : got) (*done)(r);
    }
    void post(const RelayResult& r) {
        {
            std::lock_guard lk(mu);
            ready.push_back(r);
        }
        wake(efd);
    }
};

// inbox and ending are written by the main loop under mu, and load is read there too. live, again,
// graveyard and spare belong to the thread alone until finish() runs after join.
struct RelayPool::Thread {
    RelayPool* pool = nullptr;
    int ep = -1, efd = -1;
    std::mutex mu;
    std::vector<RelayJob> inbox;
    std::vector<Connection*> ending;  // tunnels to close early, by owner
    std::atomic<bool> stopping{false};
    std::atomic<size_t> load{0};
    std::vector<Relay*> live;
    std::vector<Relay*> again, graveyard;
    PipeStock spare{kSparePipes};
    size_t pipe_size = 65536;
    std::thread thr;

    bool get_pipe(int& r, int& w) { return spare.take(r, w); }

    // Only an empty pipe goes back to the stock; one still holding bytes is closed along with
    // them.
    void put_pipe(Direction& d) {
        if (d.pr < 0) return;
        if (d.in_pipe == 0) {
            spare.give(d.pr, d.pw);
        } else {
            ::close(d.pr);
            ::close(d.pw);
        }
        d.pr = d.pw = -1;
        d.in_pipe = 0;
    }

    // Moves what can move from src to dst without blocking, calling only on sockets not known to be
    // unready.
    Pumped pump(Direction& d, int src, Ready& sr, int dst, Ready& dr) {
        // The cap is checked only between stages, so one turn can exceed kFairShare by up to one
        // send or splice. With kRelayPipeSize at 1 MiB the share is 4 MiB.
        size_t moved = 0;
        while (moved < kFairShare) {
            // Bytes already read into user space (from the job or the fallback copy below) go out
            // before any pipe bytes, which keeps their order.
            while (d.pre_off < d.pre.size()) {
                if (!dr.out) return Pumped::Wait;
                size_t want = d.pre.size() - d.pre_off;
                ssize_t n = send(dst, d.pre.data() + d.pre_off, want, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) {
                    if (!would_block()) return Pumped::Failed;
                    dr.out = false;
                    return Pumped::Wait;
                }
                if (size_t(n) < want) dr.out = false;
                d.pre_off += size_t(n);
                d.bytes += size_t(n);
                moved += size_t(n);
            }
            // The buffer is released by swapping with an empty string rather than cleared, so an
            // idle tunnel keeps no memory.
            if (!d.pre.empty()) {
                std::string().swap(d.pre);
                d.pre_off = 0;
            }
            // After a partial splice, `continue` returns to the top, where the cleared dr.out ends
            // the turn with Wait.
            if (d.in_pipe > 0) {
                if (!dr.out) return Pumped::Wait;
                ssize_t n = splice(d.pr, nullptr, dst, nullptr, d.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n < 0) {
                    if (!would_block()) return Pumped::Failed;
                    dr.out = false;
                    return Pumped::Wait;
                }
                if (size_t(n) < d.in_pipe) dr.out = false;
                d.in_pipe -= size_t(n);
                d.bytes += size_t(n);
                moved += size_t(n);
                if (d.in_pipe > 0) continue;
            }
            // This is reached only with pre and the pipe empty. The end is passed on by
            // half-closing dst, once.
            if (d.eof) {
                put_pipe(d);
                if (!d.shut) {
                    ::shutdown(dst, SHUT_WR);
                    d.shut = true;
                }
                return Pumped::Wait;
            }
            if (!sr.in) {
                put_pipe(d);  // an empty pipe goes back: a quiet tunnel holds none
                return Pumped::Wait;
            }
            // The fallback reads at most 16 KiB into pre; the next iteration sends it, and a zero
            // read marks the end.
            if (d.pr < 0 && !get_pipe(d.pr, d.pw)) {
                // No descriptors left for a pipe: copy through user space instead.
                char buf[16384];
                ssize_t n = recv(src, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0) {
                    if (!would_block()) return Pumped::Failed;
                    sr.in = false;
                    return Pumped::Wait;
                }
                if (n == 0) d.eof = true;
                else d.pre.assign(buf, size_t(n));
                continue;
            }
            // The pipe is empty at this point, so a full pipe_size can be asked for.
            ssize_t n = splice(src, nullptr, d.pw, nullptr, pipe_size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0) {
                bool wait = would_block();
                if (wait) sr.in = false;
                put_pipe(d);
                return wait ? Pumped::Wait : Pumped::Failed;
            }
            if (n == 0) {
                d.eof = true;
                continue;
            }
            // The next iteration splices these bytes on to dst.
            d.in_pipe = size_t(n);
        }
        return Pumped::More;
    }

    // The down direction is skipped once up has failed. The deadline moves only on traffic or a
    // newly seen end: with a limit of 1800 at now = 5000 ms, it becomes 1805000.
    void step(Relay* r, int64_t now) {
        if (r->dead) return;
        uint64_t before = r->up.bytes + r->down.bytes;
        bool ended = r->up.eof || r->down.eof;
        Pumped a = pump(r->up, r->client, r->cl, r->target, r->tg);
        Pumped b = a == Pumped::Failed ? a : pump(r->down, r->target, r->tg, r->client, r->cl);
        bool moved = r->up.bytes + r->down.bytes != before;
        // the end of a side counts as activity: the drain limit runs from there
        if (moved || ended != (r->up.eof || r->down.eof))
            r->deadline = now + int64_t(tunnel_limit(r->up, r->down, pool->idle_s_.load())) * 1000;
        if (moved && r->active) r->active->store(now, std::memory_order_relaxed);
        // The tunnel ends on either failure, or once both directions report finished.
        if (a == Pumped::Failed || b == Pumped::Failed || (r->up.finished() && r->down.finished())) {
            end(r);
            return;
        }
        // A tunnel that used its fair share runs again in this same round, after the events,
        // instead of waiting for an edge that may never come.
        if ((a == Pumped::More || b == Pumped::More) && !r->queued) {
            r->queued = true;
            again.push_back(r);
        }
    }

    // step() runs at once because bytes handed over in pre or a pipe would otherwise wait for an
    // event. The job's descriptors now belong to the Relay.
    void start(RelayJob&& job, int64_t now) {
        auto* r = new Relay;
        r->owner = job.owner;
        r->client = job.client;
        r->target = job.target;
        r->up = std::move(job.up);
        r->down = std::move(job.down);
        r->active = job.active;
        r->deadline = now + int64_t(tunnel_limit(r->up, r->down, pool->idle_s_.load())) * 1000;
        live.push_back(r);
        for (bool target : {false, true}) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = tag(r, target);
            epoll_ctl(ep, EPOLL_CTL_ADD, target ? r->target : r->client, &ev);
        }
        step(r, now);
    }

    // Closes the tunnel and reports it (from stop(), directly).
    RelayResult close_relay(Relay* r) {
        // The Relay object stays alive after this, because events already fetched in this round
        // may still point at it.
        r->dead = true;
        ::close(r->client);
        ::close(r->target);
        for (Direction* d : {&r->up, &r->down}) {
            if (d->pr >= 0) {
                ::close(d->pr);
                ::close(d->pw);
                d->pr = d->pw = -1;
            }
        }
        return RelayResult{r->owner, r->up.bytes, r->down.bytes, r->timed_out};
    }

    void end(Relay* r) {
        pool->completions_->post(close_relay(r));
        graveyard.push_back(r);
    }

    // epoll_wait does not block while tunnels wait for another turn; otherwise it waits up to one
    // second, which paces the deadline scan.
    void run() {
        epoll_event evs[256];
        int64_t next_tick = now_ms() + 1000;
        while (!stopping.load()) {
            int n = epoll_wait(ep, evs, 256, again.empty() ? 1000 : 0);
            int64_t now = now_ms();
            for (int i = 0; i < std::max(n, 0); ++i) {
                // Tag 0 is the eventfd: new jobs and end requests from the main loop.
                if (!evs[i].data.u64) {
                    drain(efd);
                    std::vector<RelayJob> jobs;
                    std::vector<Connection*> ends;
                    {
                        std::lock_guard lk(mu);
                        jobs.swap(inbox);
                        ends.swap(ending);
                    }
                    // Ends first: an owner asked to end whose tunnel had ended already may have been freed
                    // and its address given to a connection among these jobs.
                    for (Connection* owner : ends)
                        for (Relay* r : live)
                            if (r->owner == owner && !r->dead) end(r);
                    for (auto& j : jobs) start(std::move(j), now);
                    continue;
                }
                // The low bit says which side's readiness the event updates.
                Relay* r = tagged(evs[i].data.u64);
                (evs[i].data.u64 & 1 ? r->tg : r->cl).seen(evs[i].events);
                step(r, now);
            }
            // It swaps first, because step() may queue tunnels again for the next round.
            std::vector<Relay*> turn;
            turn.swap(again);
            for (Relay* r : turn) {
                r->queued = false;
                step(r, now);
            }
            // Deadlines are checked at most about once a second; a timed-out tunnel is reported
            // with timed_out set.
            if (now >= next_tick) {
                next_tick = now + 1000;
                for (Relay* r : live)
                    if (!r->dead && now >= r->deadline) {
                        r->timed_out = true;
                        end(r);
                    }
            }
            if (!graveyard.empty()) {
                // Dead tunnels can still sit in `again` from earlier in the round, so both lists
                // are purged before the objects are deleted.
                std::erase_if(live, [](Relay* r) { return r->dead; });
                std::erase_if(again, [](Relay* r) { return r->dead; });
                // Lowers the count that take() balances on, by the number of tunnels freed.
                load.fetch_sub(graveyard.size());
                for (Relay* r : graveyard) delete r;
                graveyard.clear();
                // a thread without tunnels holds no pipes
                if (live.empty()) spare.clear();
            }
        }
    }

    // After the thread has ended: every tunnel still open or waiting.
    void finish(std::vector<RelayResult>& out) {
        // It runs only after join, so no lock is needed.
        for (Relay* r : live) {
            if (!r->dead) out.push_back(close_relay(r));
            delete r;
        }
        for (Relay* r : graveyard) delete r;  // already reported
        live.clear();
        graveyard.clear();
        again.clear();
        // Jobs never started are closed and reported with the byte counts they arrived with.
        for (auto& j : inbox) {
            ::close(j.client);
            ::close(j.target);
            for (Direction* d : {&j.up, &j.down})
                if (d->pr >= 0) {
                    ::close(d->pr);
                    ::close(d->pw);
                }
            out.push_back(RelayResult{j.owner, j.up.bytes, j.down.bytes, false});
        }
        inbox.clear();
        spare.clear();
    }
};

// If the completion eventfd cannot be made or watched, no thread starts and take() always returns
// false.
RelayPool::RelayPool(Loop& main_loop, size_t threads, std::function<void(const RelayResult&)> done)
    : loop_(main_loop), done_(std::move(done)), completions_(std::make_unique<Completions>()) {
    completions_->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    completions_->done = &done_;
    if (completions_->efd < 0 || !loop_.add(completions_->efd, completions_.get(), EPOLLIN)) return;
    // The pipe size the kernel grants, found once.
    size_t pipe_size = 65536;
    int p[2];
    // One throwaway pipe tells what F_SETPIPE_SZ really grants; each thread then splices that much
    // per call.
    if (pipe2(p, O_CLOEXEC) == 0) {
        widen_pipe(p[1]);
        int got = fcntl(p[1], F_GETPIPE_SZ);
        if (got > 0) pipe_size = size_t(got);
        ::close(p[0]);
        ::close(p[1]);
    }
    // A thread that cannot get its epoll or eventfd stops the loop, so the pool may run fewer
    // threads than asked.
    for (size_t i = 0; i < threads; ++i) {
        auto t = std::make_unique<Thread>();
        t->pool = this;
        t->pipe_size = pipe_size;
        t->ep = epoll_create1(EPOLL_CLOEXEC);
        t->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (t->ep < 0 || t->efd < 0) {
            if (t->ep >= 0) ::close(t->ep);
            if (t->efd >= 0) ::close(t->efd);
            break;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        epoll_ctl(t->ep, EPOLL_CTL_ADD, t->efd, &ev);
        // Signals stay with the main thread: a relay thread starts with all of them blocked.
        sigset_t all, old;
        // A new thread inherits the creating thread's mask, so everything is blocked just around
        // the spawn and the main thread's mask is restored on both paths.
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            Thread* raw = t.get();
            t->thr = std::thread([raw] { raw->run(); });
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            ::close(t->ep);
            ::close(t->efd);
            break;
        }
        threads_.push_back(std::move(t));
    }
}

RelayPool::~RelayPool() {
    stop();
    // The eventfd leaves the main loop before it is closed.
    if (completions_->efd >= 0) {
        loop_.del(completions_->efd);
        ::close(completions_->efd);
    }
}

size_t RelayPool::threads() const { return stopped_ ? 0 : threads_.size(); }

// Example: loads {2,1,1} with next_ = 0 pick thread 1, since thread 2 only ties it. next_ moves by
// one on every call.
bool RelayPool::take(RelayJob&& job, size_t* thread) {
    if (stopped_ || threads_.empty()) return false;
    // the thread with the fewest tunnels; among equals, the next in turn
    Thread* best = nullptr;
    for (size_t k = 0; k < threads_.size(); ++k) {
        size_t i = (next_ + k) % threads_.size();
        Thread* t = threads_[i].get();
        if (!best || t->load.load() < best->load.load()) {
            best = t;
            if (thread) *thread = i;
        }
    }
    next_ = (next_ + 1) % threads_.size();
    // The load rises here on the main thread, so the next take() already counts this job before
    // the thread starts it.
    best->load.fetch_add(1);
    {
        std::lock_guard lk(best->mu);
        best->inbox.push_back(std::move(job));
    }
    wake(best->efd);
    return true;
}

// An unknown or out-of-range thread index is ignored.
void RelayPool::end_early(Connection* owner, size_t thread) {
    if (stopped_ || thread >= threads_.size()) return;
    Thread& t = *threads_[thread];
    {
        std::lock_guard lk(t.mu);
        t.ending.push_back(owner);
    }
    wake(t.efd);
}

// Threads are told to stop before any join, so they wind down in parallel.
void RelayPool::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& t : threads_) {
        t->stopping = true;
        wake(t->efd);
    }
    std::vector<RelayResult> results;
    for (auto& t : threads_) {
        if (t->thr.joinable()) t->thr.join();
        t->finish(results);
        ::close(t->ep);
        ::close(t->efd);
    }
    // results posted before the threads ended, then the rest
    {
        std::lock_guard lk(completions_->mu);
        // Results already posted go first, in the order they were posted.
        results.insert(results.begin(), completions_->ready.begin(), completions_->ready.end());
        completions_->ready.clear();
    }
    for (const auto& r : results) done_(r);
}

// Example: 8 CPUs shared by 3 processes gives (8 + 2) / 3 = 3 threads; a processes value of 0
// counts as 1, and the result is clamped to 1..16.
size_t relay_thread_count(size_t processes) {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? size_t(CPU_COUNT(&set)) : 1;
    if (cpus <= 1) return 0;
    size_t per = (cpus + std::max<size_t>(processes, 1) - 1) / std::max<size_t>(processes, 1);
    return std::clamp<size_t>(per, 1, 16);
}

}  // namespace qjd
