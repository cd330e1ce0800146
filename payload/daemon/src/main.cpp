// The daemon's process model: command line, start-up checks, detaching, signals, and the worker
// processes that share the services out when they do not fit one process's open-file limit.
#include "addrpolicy.hpp"
#include "config.hpp"
#include "logger.hpp"
#include "loop.hpp"
#include "server.hpp"
#include "share.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#ifndef QJD_VERSION
#define QJD_VERSION "0.0.0"
#endif

namespace qjd {
namespace {

// Files kept aside in every process for the log, signals, DNS sockets, pipes and head room.
size_t reserved_files(size_t limit) { return std::min<size_t>(256, limit / 4); }

// The whole file in one buffer of its size: a configuration of 60,000 services is some 10 MB, which a
// stream would copy several times over while growing its buffer.
std::optional<std::string> read_file(const std::string& path, std::string& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = path + ": cannot read the configuration: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::string out;
    out.resize(size_t(std::max<off_t>(st.st_size, 0)) + 1);
    size_t got = 0;
    while (true) {
        if (got == out.size()) out.resize(out.size() * 2);  // the file grew while we read it
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = path + ": cannot read the configuration: " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::expected<Config, std::string> load(const std::string& path, std::string* text_out = nullptr,
                                        const std::function<bool(const Endpoint&)>& keep = {},
                                        const std::function<void(const Service&)>& sink = {},
                                        const std::function<void(std::string_view, std::string_view)>& user_sink = {}) {
    std::string err;
    auto text = read_file(path, err);
    if (!text) return std::unexpected(err);
    auto cfg = parse_config(*text, path, keep, sink, user_sink);
    if (!cfg) return std::unexpected(format_config_error(path, cfg.error()));
    if (text_out) *text_out = std::move(*text);
    return std::move(*cfg);
}

// The region through which the process that parsed the configuration hands it to the workers (see
// share.hpp). It is mapped shared before the first worker starts, so every worker sees it at the same
// place; a new configuration is written into it, then its generation goes up and the workers are told.
// Each worker notes the generation it has read, and once all have, the pages are given back: between
// reloads the region holds no memory.
class Exchange {
public:
    bool create(size_t workers, size_t first_size) {
        data_at_ = round_up(8 * (2 + workers));
        // Address space only (pages come when written): room for a configuration many times the first.
        cap_ = data_at_ + std::max<size_t>(size_t(1) << 30, 8 * round_up(first_size));
        void* p = mmap(nullptr, cap_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        base_ = static_cast<char*>(p);
        return true;
    }
    bool usable() const { return base_ != nullptr; }
    uint64_t generation() const { return word(0).load(std::memory_order_acquire); }
    std::string_view data() const { return {base_ + data_at_, size_t(word(1).load(std::memory_order_relaxed))}; }
    // Writes the next configuration; false when it does not fit. The writer's users and records leave the
    // heap as they are written, so that they and the region are not both whole.
    bool publish(ShareWriter& w) {
        size_t n = w.size();
        if (!base_ || n > cap_ - data_at_) return false;
        w.write_to(base_ + data_at_, [] { malloc_trim(0); });
        word(1).store(n, std::memory_order_relaxed);
        word(0).store(generation() + 1, std::memory_order_release);
        released_ = false;
        return true;
    }
    void mark_read(size_t worker, uint64_t gen) { word(2 + worker).store(gen, std::memory_order_release); }
    uint64_t read_by(size_t worker) const { return word(2 + worker).load(std::memory_order_acquire); }
    // Gives the pages of the last configuration back; the workers that still have to read it parse the
    // configuration text themselves.
    void release() {
        if (!base_ || released_) return;
        size_t used = round_up(size_t(word(1).load(std::memory_order_relaxed)));
        if (used) madvise(base_ + data_at_, std::min(used, cap_ - data_at_), MADV_REMOVE);
        released_ = true;
    }
    bool released() const { return released_; }

private:
    static size_t round_up(size_t n) { return (n + 4095) & ~size_t(4095); }
    std::atomic<uint64_t>& word(size_t i) const { return reinterpret_cast<std::atomic<uint64_t>*>(base_)[i]; }
    char* base_ = nullptr;
    size_t cap_ = 0, data_at_ = 0;
    bool released_ = true;
};

size_t open_file_limit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur == RLIM_INFINITY ? 1u << 20 : size_t(rl.rlim_cur);
}

// Half of a process's files for listening sockets, the other half for connections.
size_t services_per_process(size_t limit) {
    return std::max<size_t>(1, (limit - reserved_files(limit)) / 2);
}

// Processes needed so that every one keeps its listening sockets in half of its files, and so that the
// expected connections (twice "maxconn", a client and a target side each) fit beside them.
size_t workers_needed(const Config& cfg, size_t limit) {
    size_t services = cfg.service_count;
    size_t cap = services_per_process(limit);
    size_t by_services = (services + cap - 1) / cap;
    uint64_t maxconn = cfg.max_maxconn;
    uint64_t usable = limit - reserved_files(limit);
    uint64_t by_files = (services + 2 * maxconn + usable - 1) / usable;
    return std::max<size_t>({by_services, size_t(std::min<uint64_t>(by_files, std::max<size_t>(services, 1))), 1});
}

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(size_t(n));
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

int make_signalfd() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Signals arrive in the loop through a signalfd and are acted on after the round of events they came in,
// never in the middle of it: a reload or a stop frees handlers that the round may still hold events for.
struct SignalHandler final : Handler {
    int fd = -1;
    std::vector<int> got;
    void on_event(uint32_t) override {
        signalfd_siginfo si;
        while (::read(fd, &si, sizeof si) == sizeof si) got.push_back(int(si.ssi_signo));
    }
};

// What a process does on its signals; the rest of its work hangs on the loop as hooks and timers.
struct SignalActions {
    std::function<void()> reload;       // SIGUSR1, SIGHUP
    std::function<void()> stop;         // SIGTERM, SIGINT: the loop ends after it
    std::function<void()> child_ended;  // SIGCHLD
};

// The run loop of every process of the daemon; returns the exit code.
int run_until_stopped(Loop& loop, SignalHandler& sig, const SignalActions& on) {
    loop.after_dispatch([&] {
        for (int s : std::exchange(sig.got, {})) {
            if (s == SIGUSR1 || s == SIGHUP) on.reload();
            if (s == SIGTERM || s == SIGINT) {
                on.stop();
                loop.stop();
                return;
            }
            if (s == SIGCHLD && on.child_ended) on.child_ended();
        }
    });
    loop.run();
    return 0;
}

// One process serving a share of the services (all of them when no workers are needed).
struct Serving {
    Loop loop;
    Logger log;
    Server server{loop, log};
    SignalHandler sig;
    std::string path;
    size_t index = 0, count = 1;
    size_t limit = 0;
    Exchange* exchange = nullptr;  // a worker's: where the master hands it new configurations
    uint64_t seen = 0;             // the exchange's last generation this worker read

    bool mine(const Service& s) const { return count == 1 || listen_key_hash(s.listen) % count == index; }
    // What the parser keeps for this process: everything, or only this worker's share.
    std::function<bool(const Endpoint&)> share() const {
        if (count == 1) return {};
        return [i = index, n = count](const Endpoint& e) { return listen_key_hash(e) % n == i; };
    }

    std::string setup(const Config& cfg) {
        if (auto e = log.open(cfg.log_on, cfg.log_file, cfg.logformat); !e.empty())
            return format_config_error(cfg.file, ConfigError{cfg.log_line, e});
        size_t share = 0;
        for (auto& s : cfg.services) share += mine(s);
        server.relay_threads = relay_thread_count(count);
        if (share + reserved_files(limit) > limit)
            return cfg.file + ": " + std::to_string(share) + " services do not fit the open-file limit of " +
                   std::to_string(limit) + " in one process; a restart spreads them over more processes";
        return server.apply(cfg, [this](const Service& s) { return mine(s); });
    }

    // The master's parsed configuration when it has written a new one for us, else our own parse of the
    // file (a reload signal sent to a worker directly).
    std::expected<Config, std::string> next_config(uint64_t& gen) {
        gen = exchange && exchange->usable() ? exchange->generation() : 0;
        if (gen > seen) {
            Config c;
            if (read_share(exchange->data(), index, c, [this](const Endpoint& e) { return server.running_rules(e); }))
                return c;
            exchange->mark_read(index, gen);
            gen = 0;
        } else {
            gen = 0;
        }
        return load(path, nullptr, share());
    }

    void reload() {
        uint64_t gen = 0;
        auto cfg = next_config(gen);
        if (!cfg) {
            log.note("reload failed, the running configuration stays: " + cfg.error());
            return;
        }
        auto e = setup(*cfg);
        cfg = Config{};
        if (gen) {
            // Only now: applying it read the users from the exchange.
            seen = gen;
            exchange->mark_read(index, gen);
        }
        malloc_trim(0);
        if (!e.empty()) {
            log.note("reload failed, the running configuration stays: " + e);
            return;
        }
        log.note("reloaded " + path + ": " + std::to_string(server.listener_count()) + " services");
    }

    // Runs until SIGTERM; returns the exit code.
    int run() {
        if (sig.fd < 0) sig.fd = make_signalfd();
        loop.add(sig.fd, &sig, EPOLLIN);
        loop.after_dispatch([this] { server.after_dispatch(); });
        loop.every(1000, [this](int64_t now) {
            server.tick(now);
            log.flush();
        });
        SignalActions on;
        on.reload = [this] { reload(); };
        on.stop = [this] {
            server.shutdown();
            log.flush();
        };
        return run_until_stopped(loop, sig, on);
    }
};

// ---------------------------------------------------------------------------------------------------------

void detach_stdio() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) ::close(fd);
}

struct Worker {
    pid_t pid = -1;
    int64_t respawn_at = 0;
    int failures = 0;
    uint64_t owes = 0;  // the exchange generation it was told to read
};

// A worker takes its share from the exchange (generation `gen`), parsed once for all of them; one started
// again after it died parses the configuration text itself. The master's heap holds no parsed
// configuration when it forks, so a fork shares no parsed pages whose first writes would copy them page
// by page into every worker. `text` is this process's copy of the master's: once it is not needed, the
// worker lets go of it, or its pages would stay here when the master replaces the text on a reload.
[[noreturn]] void worker_main(std::string& text, const std::string& path, size_t index, size_t count, size_t limit,
                              int ready_fd, pid_t master, Exchange* exchange, uint64_t gen) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != master) _exit(0);
    Serving w;
    w.path = path;
    w.index = index;
    w.count = count;
    w.limit = limit;
    w.exchange = exchange;
    bool daemon = false;
    std::string err;
    Config shared;
    if (gen && exchange->generation() == gen && read_share(exchange->data(), index, shared)) {
        std::string().swap(text);
        daemon = shared.daemon;
        err = w.setup(shared);
        shared = Config{};
        w.seen = gen;
        exchange->mark_read(index, gen);
    } else {
        auto cfg = parse_config(text, path, w.share());
        std::string().swap(text);
        if (!cfg) err = format_config_error(path, cfg.error());
        else {
            daemon = cfg->daemon;
            err = w.setup(*cfg);
        }
    }
    malloc_trim(0);
    if (ready_fd >= 0) {
        write_all(ready_fd, err.empty() ? "OK" : err);
        ::close(ready_fd);
    }
    if (!err.empty()) {
        w.log.note("worker " + std::to_string(index) + " could not start: " + err);
        _exit(1);
    }
    // A detached daemon's workers let go of the starter's terminal and pipes as the master does.
    if (daemon) detach_stdio();
    _exit(w.run());
}

struct Master {
    Loop loop;
    Logger log;
    SignalHandler sig;
    Config cfg;        // without its services and users, which only the workers hold
    std::string text;  // the last configuration that parsed, for workers started later
    std::string path;
    size_t limit = 0;
    std::vector<Worker> workers;
    std::vector<int> inherited;  // descriptors a new worker must not keep
    int inherited_extra = -1;
    Exchange exchange;

    // `gen`: the exchange generation the worker takes its share from, 0 to parse the text.
    pid_t spawn(size_t i, int ready_fd, int other_ready_fd, uint64_t gen) {
        pid_t master = getpid();
        workers[i].owes = gen;
        pid_t pid = fork();
        if (pid == 0) {
            for (int fd : inherited) ::close(fd);
            if (inherited_extra >= 0) ::close(inherited_extra);
            if (other_ready_fd >= 0) ::close(other_ready_fd);
            worker_main(text, path, i, workers.size(), limit, ready_fd, master, &exchange, gen);
        }
        return pid;
    }

    bool all_read() const {
        for (size_t i = 0; i < workers.size(); ++i)
            if (workers[i].pid > 0 && exchange.read_by(i) < workers[i].owes) return false;
        return true;
    }
    // The exchange's pages go back as soon as every worker has its share.
    void release_read() {
        if (exchange.usable() && !exchange.released() && all_read()) exchange.release();
    }

    // Starts every worker and waits until each listens or one fails.
    std::string start() {
        inherited = {loop.fd(), sig.fd};
        std::vector<int> ready(workers.size(), -1);
        for (size_t i = 0; i < workers.size(); ++i) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return std::string("cannot create a pipe: ") + std::strerror(errno);
            workers[i].pid = spawn(i, p[1], p[0], exchange.usable() ? exchange.generation() : 0);
            ::close(p[1]);
            ready[i] = p[0];
            if (workers[i].pid < 0) return std::string("cannot start a worker: ") + std::strerror(errno);
        }
        std::string first_error;
        for (int fd : ready) {
            auto msg = read_all(fd);
            ::close(fd);
            if (msg != "OK" && first_error.empty()) first_error = msg.empty() ? "a worker stopped at start" : msg;
        }
        release_read();
        return first_error;
    }

    void stop_workers() {
        for (auto& w : workers)
            if (w.pid > 0) kill(w.pid, SIGTERM);
        int64_t until = now_ms() + 5000;
        while (now_ms() < until) {
            bool any = false;
            for (auto& w : workers) {
                if (w.pid <= 0) continue;
                if (waitpid(w.pid, nullptr, WNOHANG) == w.pid) w.pid = -1;
                else any = true;
            }
            if (!any) return;
            usleep(20000);
        }
        for (auto& w : workers)
            if (w.pid > 0) {
                kill(w.pid, SIGKILL);
                waitpid(w.pid, nullptr, 0);
                w.pid = -1;
            }
    }

    void reload() {
        // The region is written again only when every worker has read what it holds; workers read it
        // right after the signal, so this waits only when reloads come faster than they apply.
        for (int i = 0; i < 5000 && !all_read(); ++i) usleep(1000);
        if (!all_read()) {
            log.note("reload failed, the running configuration stays: the workers are still applying the last one");
            return;
        }
        // The last configuration's pages go before this one is parsed, not at the next tick.
        release_read();
        std::string next_text;
        // One parse for all processes: each service goes straight into the share of its worker.
        size_t n = workers.size();
        auto shares = std::make_unique<ShareWriter>(n);
        auto next = load(
            path, &next_text, {}, [&](const Service& s) { shares->add(listen_key_hash(s.listen) % n, s); },
            [&](std::string_view name, std::string_view pass) { shares->add_user(name, pass); });
        if (!next) {
            log.note("reload failed, the running configuration stays: " + next.error());
            return;
        }
        if (workers_needed(*next, limit) > workers.size()) {
            log.note("reload failed, the running configuration stays: " + std::to_string(next->service_count) +
                     " services need more worker processes than were started; restart the service");
            return;
        }
        if (auto e = log.open(next->log_on, next->log_file, next->logformat); !e.empty())
            log.note("reload: " + e);
        shares->set_globals(*next);
        // The old text goes before the region is written, not after. (A string's move assignment hands
        // the old buffer to its source: free it there.)
        text = std::move(next_text);
        std::string().swap(next_text);
        malloc_trim(0);
        // When it does not fit, the workers parse the text themselves, as one started again does.
        bool published = exchange.publish(*shares);
        shares.reset();
        cfg = std::move(*next);  // no services or users: they went to the shares as they were read
        malloc_trim(0);
        for (auto& w : workers) {
            w.owes = published ? exchange.generation() : 0;
            if (w.pid > 0) kill(w.pid, SIGUSR1);
        }
    }

    int run() {
        loop.every(1000, [this](int64_t now) {
            respawn_due(now);
            release_read();
            log.flush();
        });
        SignalActions on;
        on.reload = [this] { reload(); };
        on.stop = [this] {
            stop_workers();
            log.flush();
        };
        on.child_ended = [this] { reap_workers(); };
        return run_until_stopped(loop, sig, on);
    }

    void reap_workers() {
        pid_t pid;
        int status;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (auto& w : workers) {
                if (w.pid != pid) continue;
                w.pid = -1;
                // A worker that keeps dying is restarted less and less often.
                w.failures = std::min(w.failures + 1, 6);
                w.respawn_at = now_ms() + (500LL << w.failures);
                log.note("worker " + std::to_string(&w - workers.data()) + " ended (status " +
                         std::to_string(status) + "), restarting");
            }
        }
    }

    void respawn_due(int64_t now) {
        for (size_t i = 0; i < workers.size(); ++i) {
            auto& w = workers[i];
            if (w.pid < 0 && w.respawn_at && now >= w.respawn_at) {
                w.respawn_at = 0;
                w.pid = spawn(i, -1, -1, 0);
            } else if (w.pid > 0 && w.failures && now >= w.respawn_at + 60000) {
                w.failures = 0;
            }
        }
    }
};

void usage() {
    std::fputs("usage: 3proxy [-v] [--check|--workers] [--log-limit BYTES] [--allow-target PREFIX]... CONFIG_FILE\n",
               stderr);
}

enum class Mode { Run, Check, Workers };

int run(const std::string& path, Mode mode) {
    std::string text;
    auto loaded = load(path, &text);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    Config cfg = std::move(*loaded);
    if (mode == Mode::Check) return 0;
    // The number of processes this configuration takes under this process's open-file limit. A running
    // daemon cannot add processes on a reload, so the scripts compare this with what runs and restart
    // instead of reloading when the set has outgrown its processes.
    if (mode == Mode::Workers) {
        std::printf("%zu\n", workers_needed(cfg, open_file_limit()));
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    size_t limit = open_file_limit();
    size_t nworkers = workers_needed(cfg, limit);
    // With workers, the parsed services and users go into the exchange and leave this heap before any
    // fork: nothing that a child maps is freed later, so no page is copied on write.
    Exchange exchange;
    if (nworkers > 1) {
        {
            ShareWriter shares(nworkers);
            shares.set_globals(cfg);
            for (const auto& s : cfg.services) shares.add(listen_key_hash(s.listen) % nworkers, s);
            cfg.services = {};
            shares.add_users(cfg.users);
            cfg.users = {};
            if (exchange.create(nworkers, shares.size())) exchange.publish(shares);
        }
        malloc_trim(0);
    }

    // With "daemon" the parent waits until everything listens, so that a failure still reaches the
    // caller's terminal and exit code.
    int report_fd = -1;
    if (cfg.daemon) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            std::perror("pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid > 0) {
            ::close(p[1]);
            auto msg = read_all(p[0]);
            if (msg == "OK") return 0;
            std::fprintf(stderr, "%s\n", msg.empty() ? "3proxy stopped during start-up" : msg.c_str());
            return 1;
        }
        ::close(p[0]);
        report_fd = p[1];
        setsid();
    }
    auto report = [&](const std::string& err) {
        if (report_fd >= 0) {
            write_all(report_fd, err.empty() ? "OK" : err);
            ::close(report_fd);
            report_fd = -1;
            if (err.empty()) detach_stdio();
        } else if (!err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
        }
    };
    auto write_pidfile = [&]() -> std::string {
        if (cfg.pidfile.empty()) return {};
        std::string text = std::to_string(getpid()) + "\n";
        int fd = ::open(cfg.pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, text)) {
            std::string e = format_config_error(cfg.file, ConfigError{cfg.pidfile_line, "cannot write pid file " +
                                                                                     cfg.pidfile + ": " + std::strerror(errno)});
            if (fd >= 0) ::close(fd);
            return e;
        }
        ::close(fd);
        return {};
    };
    std::string pidfile = cfg.pidfile;
    int code = 0;
    if (nworkers <= 1) {
        Serving s;
        s.path = path;
        s.limit = limit;
        // Signals wait in the signal descriptor from before the first service listens: a reload asked for
        // as soon as a port answers must not meet the default action.
        s.sig.fd = make_signalfd();
        std::string err = s.setup(cfg);
        if (err.empty()) err = write_pidfile();
        report(err);
        if (!err.empty()) return 1;
        s.log.note(std::string("3proxy " QJD_VERSION " started: ") + std::to_string(s.server.listener_count()) +
                   " services");
        cfg = Config{};  // the services are in the server now; free the parsed copy
        text = {};
        malloc_trim(0);
        code = s.run();
    } else {
        Master m;
        m.path = path;
        m.limit = limit;
        size_t total = cfg.service_count;
        m.exchange = exchange;
        m.cfg = std::move(cfg);  // no services or users: they are in the exchange
        m.text = std::move(text);
        malloc_trim(0);
        m.workers.resize(nworkers);
        m.sig.fd = make_signalfd();
        m.loop.add(m.sig.fd, &m.sig, EPOLLIN);
        // The starter waits for the end of this pipe: workers must not hold it open.
        if (report_fd >= 0) m.inherited_extra = report_fd;
        std::string err;
        if (auto e = m.log.open(m.cfg.log_on, m.cfg.log_file, m.cfg.logformat); !e.empty())
            err = format_config_error(m.cfg.file, ConfigError{m.cfg.log_line, e});
        if (err.empty()) err = m.start();
        if (err.empty()) {
            cfg.pidfile = m.cfg.pidfile;
            cfg.pidfile_line = m.cfg.pidfile_line;
            cfg.file = m.cfg.file;
            err = write_pidfile();
        }
        if (!err.empty()) {
            m.stop_workers();
            report(err);
            return 1;
        }
        report({});
        m.log.note(std::string("3proxy " QJD_VERSION " started: ") + std::to_string(total) +
                   " services in " + std::to_string(nworkers) + " worker processes");
        code = m.run();
    }
    if (!pidfile.empty()) ::unlink(pidfile.c_str());
    return code;
}

}  // namespace
}  // namespace qjd

int main(int argc, char** argv) {
    // A static executable has no loader to answer LD_TRACE_LOADED_OBJECTS; answer like ldd would so that a
    // library check on the server sees no missing library instead of starting a proxy.
    if (std::getenv("LD_TRACE_LOADED_OBJECTS")) {
        std::puts("\tstatically linked");
        return 0;
    }
    auto mode = qjd::Mode::Run;
    std::string path;
    std::vector<qjd::Prefix> exempt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--allow-target" || a == "--log-limit") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--allow-target") {
                auto p = qjd::parse_prefix(v);
                if (!p) {
                    std::fprintf(stderr, "3proxy: --allow-target: not an address or prefix: %s\n", v.c_str());
                    return 1;
                }
                exempt.push_back(*p);
            } else {
                char* end = nullptr;
                unsigned long long n = std::strtoull(v.c_str(), &end, 10);
                if (v.empty() || *end || n < qjd::kMinLogLimit) {
                    std::fprintf(stderr, "3proxy: --log-limit: a number of bytes, at least %llu\n",
                                 static_cast<unsigned long long>(qjd::kMinLogLimit));
                    return 1;
                }
                qjd::Logger::size_limit = n;
            }
            continue;
        }
        if (a == "-v" || a == "--version") {
            std::puts("3proxy " QJD_VERSION);
            return 0;
        }
        if (a == "-h" || a == "--help") {
            qjd::usage();
            return 0;
        }
        if (a == "--check" || a == "--workers") {
            mode = a == "--check" ? qjd::Mode::Check : qjd::Mode::Workers;
            continue;
        }
        if (!path.empty() || (a.size() > 1 && a[0] == '-')) {
            qjd::usage();
            return 1;
        }
        path = a;
    }
    if (path.empty()) {
        qjd::usage();
        return 1;
    }
    qjd::set_exempt_targets(std::move(exempt));
    return qjd::run(path, mode);
}
