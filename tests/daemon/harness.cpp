/*
 * Test helpers for driving the daemon from outside: running programs under a time limit, keeping
 * the daemon as a child process, picking free ports, an origin server that reports each caller's
 * address, a loopback DNS server, and raw socket and /proc helpers. Ports come from free_port().
 * start_on_free_ports() feeds them to Daemon::start(), which writes the configuration and forks,
 * and wait_listening() then probes with real connections. Origin and FakeDns each run a background
 * thread that polls in 50 ms slices and checks an atomic stop flag; their destructors set the flag
 * and join before closing sockets. Every deadline is measured with ms_now().
 */
#include "daemon/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qj::testing {

namespace {
// Monotonic milliseconds, so deadlines ignore wall-clock changes.
int64_t ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Tries IPv4 text first, then IPv6, and sets len to the matching sockaddr size; returns false when
// neither parses, leaving ss zeroed.
bool make_addr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        len = sizeof *s4;
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        len = sizeof *s6;
        return true;
    }
    return false;
}

std::string peer_ip(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char buf[64] = {0};
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
}

// The test process has threads of its own (origins, the DNS server) that allocate at any moment. A forked
// child gets only the thread that forked, and a lock another thread held at that moment stays taken in it
// for good: the allocator of a sanitizer build keeps no such lock safe across fork(), so a child that
// allocates before exec can hang without ever starting the program. Everything the child needs is made
// before fork(); the child only makes system calls.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
    // The pointers point into argv's strings, so argv must outlive the result; the trailing
    // nullptr is the terminator execv requires.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Runs in the forked child; a negative descriptor leaves that standard stream as inherited. dup2
// gives the copy no close-on-exec flag, so 0–2 survive exec while the O_CLOEXEC originals close.
// execv does no PATH search, so args[0] must be a path. _exit(127) reports a failed exec without
// running the parent's atexit handlers or flushing its stdio copies.
[[noreturn]] void exec_child(const std::vector<char*>& args, int in_fd, int out_fd, int err_fd,
                             unsigned long nofile) {
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (nofile) {
        rlimit rl{nofile, nofile};
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    execv(args[0], args.data());
    _exit(127);
}
}  // namespace

// mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
TempDir::TempDir() {
    char tmpl[] = "/tmp/qjd-test-XXXXXX";
    path = mkdtemp(tmpl);
}
// The error_code overload keeps the destructor from throwing.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Whole file as bytes; an unopenable file yields an empty string.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Written beside the target and renamed over it, so a reader such as a reloading daemon sees
// either the old text or the new, never half of it. The inner scope closes and flushes the stream
// before the rename.
void write_text(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

namespace {

// The ports the kernel hands out for outgoing connections; a port picked by a test inside them can be taken by
// any connection on the machine before the daemon binds it.
std::pair<int, int> ephemeral_ports() {
    // Linux defaults, kept when the proc file cannot be opened.
    int lo = 32768, hi = 60999;
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f >> lo >> hi;
    return {lo, hi};
}

}  // namespace

uint16_t free_port(const std::string& ip) {
    // Ports outside the ephemeral range, picked at random and checked, so that parallel tests rarely meet. The
    // range stays below 32768 where the machine allows it: some tests lay 400 ports from the picked one.
    static const std::pair<int, int> span = [] {
        auto [lo, hi] = ephemeral_ports();
        // Worked cases: 32768–60999 gives 10000–32768; 1024–50000 gives 50001–65000; 1024–60999
        // falls through to 20000–32000.
        if (lo >= 12000) return std::pair<int, int>{10000, std::min(lo, 32768)};
        if (hi <= 55000) return std::pair<int, int>{hi + 1, 65000};
        return std::pair<int, int>{20000, 32000};  // no room outside: the pick is checked and callers retry
    }();
    // Per-thread seed mixing the pid and the time, so parallel test processes and threads start
    // from different points.
    static thread_local unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(ms_now());
    for (int i = 0; i < 200; ++i) {
        // Linear congruential step; the low 8 bits, whose cycles are shortest, are dropped before
        // the modulo, so the port lies in [first, second).
        seed = seed * 1103515245u + 12345u;
        uint16_t port = uint16_t(span.first + (seed >> 8) % unsigned(span.second - span.first));
        sockaddr_storage ss;
        socklen_t len;
        make_addr(ip, port, ss, len);
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A plain bind without SO_REUSEADDR, closed at once: the port was free only at that
        // instant, which is why callers retry. After 200 failures the result is 0.
        int ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
        close(fd);
        if (ok == 0) return port;
    }
    return 0;
}

// Makes a real connection, so the listener sees one accepted connection that closes at once
// (Origin::accepted() grows).
bool is_listening(const std::string& ip, uint16_t port) {
    int fd = connect_tcp(ip, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool wait_listening(const std::string& ip, uint16_t port, int timeout_ms) {
    int64_t until = ms_now() + timeout_ms;
    while (ms_now() < until) {
        if (is_listening(ip, port)) return true;
        usleep(20000);
    }
    return false;
}

// stdin is /dev/null, and stdout and stderr go to pipes. If the pipes cannot be made, the result
// keeps code -1 and empty output.
RunResult run(const std::vector<std::string>& argv, int timeout_ms, unsigned long nofile) {
    RunResult r;
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return r;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto args = exec_args(argv);
    pid_t pid = fork();
    if (pid == 0) exec_child(args, devnull, outp[1], errp[1], nofile);
    // The parent must drop its write ends; otherwise the reads never see end of file and the loop
    // lasts until the deadline.
    close(devnull);
    close(outp[1]);
    close(errp[1]);
    int64_t until = ms_now() + timeout_ms;
    pollfd p[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0 && ms_now() < until) {
        // The 100 ms poll slices let the deadline be checked while the child is silent. Both pipes
        // are drained together, so a child filling one cannot block.
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    for (auto& x : p)
        if (x.fd >= 0) close(x.fd);
    // When the read loop ended on the deadline, this loop kills at once unless the child has
    // already exited. SIGKILL is reported as 128+9 = 137.
    int status = 0;
    while (true) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (ms_now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Daemon::Daemon(std::string exe, std::vector<std::string> prefix) : exe_(std::move(exe)), prefix_(std::move(prefix)) {}

// No grace period: SIGKILL, then reap, so no zombie is left behind.
Daemon::~Daemon() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// argv is prefix, exe, options, then the config path. stdout and stderr both go to cfg_path +
// ".stderr", which err() reads back, and stdin is inherited. The 50 ms pause lets a daemon that
// rejects its configuration exit in time for running() to see it; a later exit is not caught here.
bool Daemon::start(const std::string& cfg_path, const std::string& cfg_text, unsigned long nofile) {
    write_text(cfg_path, cfg_text);
    err_path_ = cfg_path + ".stderr";
    std::vector<std::string> argv = prefix_;
    argv.push_back(exe_);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(cfg_path);
    auto args = exec_args(argv);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) exec_child(args, -1, err_fd, err_fd, nofile);
    if (err_fd >= 0) close(err_fd);
    usleep(50000);
    return running();
}

// Retries, at most 6 times, only when the daemon's output mentions "Address already in use". A
// daemon that still runs while some port stays silent for 20 s, or any other start failure, ends
// it with false.
bool start_on_free_ports(Daemon& d, const std::string& cfg_path, size_t count,
                         const std::function<std::string(const std::vector<uint16_t>&)>& make,
                         std::vector<uint16_t>& ports, const std::string& ip) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        ports.clear();
        // Distinct, non-zero ports only.
        while (ports.size() < count) {
            uint16_t p = free_port(ip);
            if (p && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
        }
        if (d.start(cfg_path, make(ports))) {
            bool all = true;
            for (uint16_t p : ports) all = all && wait_listening(ip, p, 20000);
            if (all) return true;
            if (d.running()) return false;
        }
        if (d.err().find("Address already in use") == std::string::npos) return false;
    }
    return false;
}

// Reaps the child: on exit it stores the status in the mutable status_ and clears pid_, so stop()
// can still return it later. Any other waitpid result counts as running.
bool Daemon::running() const {
    if (pid_ <= 0) return false;
    int st;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
        status_ = st;
        const_cast<Daemon*>(this)->pid_ = -1;
        return false;
    }
    return true;
}

// Does nothing once the child is reaped, so a reused pid is never signalled.
void Daemon::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

int Daemon::stop(int timeout_ms) {
    // Already reaped: the stored status, or -1 if none was ever recorded.
    if (pid_ <= 0) return status_ < 0 ? -1 : (WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_));
    kill(pid_, SIGTERM);
    int64_t until = ms_now() + timeout_ms;
    int st = 0;
    while (true) {
        pid_t w = waitpid(pid_, &st, WNOHANG);
        if (w == pid_) break;
        // SIGTERM first; after timeout_ms, SIGKILL, which returns 137.
        if (ms_now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
    status_ = st;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string Daemon::err() const { return read_text(err_path_); }

// A fixed port is retried as it is up to 50 times; port 0 picks a fresh one on each try.
// SO_REUSEADDR allows a port still in TIME_WAIT. If every try fails, lfd_ stays -1.
Origin::Origin(const std::string& ip, uint16_t port) : ip_(ip) {
    sockaddr_storage ss;
    socklen_t len;
    for (int attempt = 0; attempt < 50 && lfd_ < 0; ++attempt) {
        port_ = port ? port : free_port(ip);
        make_addr(ip, port_, ss, len);
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 512) == 0) {
            lfd_ = fd;
        } else {
            close(fd);
        }
    }
    // Only this thread appends to conns_ until the destructor has joined it. Each connection gets
    // its own thread, joined only at destruction.
    thr_ = std::thread([this] {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// Order matters: the flag is set first, the accept thread is joined before conns_ is walked, the
// serving threads exit within one poll slice, and the listening socket closes last.
Origin::~Origin() {
    stop_ = true;
    thr_.join();
    for (auto& t : conns_) t.join();
    close(lfd_);
}

std::string Origin::url(const std::string& path) const {
    bool v6 = ip_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_) + path;
}

// The protocol is decided by timing, not by content: a client that sends within 150 ms is served
// as HTTP with no greeting, while a silent one gets "<peer-ip>\n" and then echo. A connection
// lasts at most 60 s.
void Origin::serve(int fd) {
    std::string who = peer_ip(fd);
    std::string buf;
    bool http = false, decided = false;
    int64_t until = ms_now() + 60000;
    while (!stop_ && ms_now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (!decided) {
            // an echo client waits for the greeting line; an HTTP client speaks first
            if (poll(&p, 1, 150) > 0) {
                http = true;
            } else {
                send_all(fd, who + "\n");
            }
            decided = true;
            continue;
        }
        if (poll(&p, 1, 50) <= 0) continue;
        char tmp[16384];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        // recv of 0 (peer closed) or an error ends the connection.
        if (n <= 0) break;
        if (!http) {
            if (!send_all(fd, std::string(tmp, size_t(n)))) break;
            continue;
        }
        buf.append(tmp, size_t(n));
        size_t end;
        bool close_after = false;
        // Every complete head in the buffer gets its own 200 reply with the peer address as body.
        // "Connection: close" in any of them closes the connection after the whole batch is
        // answered.
        while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            if (head.find("Connection: close") != std::string::npos) close_after = true;
            std::string body = who;
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (!send_all(fd, resp)) break;
        }
        if (close_after) break;
    }
    close(fd);
}

// Port 0 lets the kernel pick the UDP port, read back with getsockname. A TCP listener on the same
// number is then tried; if that port is taken, the UDP socket is replaced and both are tried
// again, up to 50 times.
FakeDns::FakeDns() {
    // UDP and TCP on the same port: take a UDP port, then its TCP twin (again when that one is in use).
    for (int attempt = 0; attempt < 50 && tcp_fd_ < 0; ++attempt) {
        if (fd_ >= 0) close(fd_);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(t, 16) == 0) tcp_fd_ = t;
        else close(t);
    }
    thr_ = std::thread([this] {
        while (!stop_) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            // TCP is served inline, one connection at a time, so UDP waits meanwhile, for up to
            // two 2000 ms reads.
            if (p[1].revents) serve_tcp();
            if (!p[0].revents) continue;
            char q[512];
            sockaddr_storage from;
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            // 17 bytes is the smallest query: a 12-byte header, the root name byte and 4 bytes of
            // type and class. Shorter datagrams are neither counted nor answered.
            if (n < 17) continue;
            ++queries_;
            auto resp = answer(std::string(q, size_t(n)), !truncate_);
            if (!resp.empty()) sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
}

// One query over TCP: its length in two bytes, the query; the answer goes back the same way.
void FakeDns::serve_tcp() {
    int c = accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    auto len = recv_n(c, 2, 2000);
    if (len.size() == 2) {
        // Big-endian length: the bytes 0x00 0x1d mean 29. The query is counted even when fewer
        // bytes arrive; answer() then returns nothing for a short one.
        auto q = recv_n(c, (size_t(uint8_t(len[0])) << 8) | uint8_t(len[1]), 2000);
        ++queries_;
        ++tcp_queries_;
        auto resp = answer(q, true);
        if (!resp.empty()) send_all(c, std::string{char(resp.size() >> 8), char(resp.size() & 0xff)} + resp);
    }
    close(c);
}

std::string FakeDns::answer(const std::string& query, bool whole) const {
    if (query.size() < 17) return {};
    auto q = reinterpret_cast<const unsigned char*>(query.data());
    size_t n = query.size();
    // question name
    std::string name;
    size_t off = 12;
    while (off < n && q[off] != 0) {
        size_t l = q[off];
        if (!name.empty()) name += '.';
        name.append(query, off + 1, l);
        off += 1 + l;
    }
    off += 1;
    if (off + 4 > n) return {};
    uint16_t qtype = uint16_t((q[off] << 8) | q[off + 1]);
    // Header and question are copied from the query; anything after the question, such as an
    // additional record, is dropped, matching the zeroed counts below.
    std::string resp = query.substr(0, off + 4);
    resp[2] = char(whole ? 0x81 : 0x83);  // response, recursion desired; 0x02: truncated
    resp[3] = char(0x80);
    int answers = 0;
    std::string recs;
    // Truncated mode stops after the first match.
    for (auto& [nm, ip] : names_) {
        if (nm != name || (!whole && answers == 1)) continue;
        unsigned char b[16];
        bool v6 = inet_pton(AF_INET6, ip.c_str(), b) == 1;
        if (!v6 && inet_pton(AF_INET, ip.c_str(), b) != 1) continue;
        // A type 28 query wants IPv6 entries; any other type gets IPv4 ones.
        if ((qtype == 28) != v6) continue;
        // Each record names the question at offset 12 by pointer, then gives type, class IN, a
        // fixed TTL and the 4- or 16-byte address.
        recs += std::string("\xc0\x0c", 2);
        recs += char(0);
        recs += char(v6 ? 28 : 1);
        recs += std::string("\x00\x01\x00\x00\x00\x3c\x00", 7);
        recs += char(v6 ? 16 : 4);
        recs.append(reinterpret_cast<char*>(b), v6 ? 16 : 4);
        ++answers;
    }
    // A listed name with no entry of the asked family keeps rcode 0 with zero answers, e.g. an
    // AAAA query for an IPv4-only name.
    bool known = false;
    for (auto& [nm, ip] : names_) known = known || nm == name;
    if (!known) resp[3] = char(0x83);  // NXDOMAIN
    resp[6] = 0;
    // The answer count fits one byte.
    resp[7] = char(answers);
    resp[8] = resp[9] = resp[10] = resp[11] = 0;
    return resp + recs;
}

// Joined before closing, so the thread never polls a closed descriptor.
FakeDns::~FakeDns() {
    stop_ = true;
    thr_.join();
    close(fd_);
    if (tcp_fd_ >= 0) close(tcp_fd_);
}

// names_ has no lock and the server thread reads it on each query, so names must be added before
// anything queries.
void FakeDns::add(const std::string& name, const std::string& ip) { names_.emplace_back(name, ip); }

RunResult curl(const std::string& proxy, const std::string& url, std::vector<std::string> extra) {
    // --noproxy "" keeps NO_PROXY settings from bypassing -x. curl's 10 s limit falls inside run's
    // 20 s, so curl reports its own time-out first.
    std::vector<std::string> argv = {QJD_CURL, "-sS", "--max-time", "10", "--noproxy", "", "-x", proxy};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run(argv, 20000);
}

std::string curl_code(const std::string& proxy, const std::string& url, std::vector<std::string> extra) {
    // The body goes to /dev/null and only the status is printed, e.g. "200"; curl prints "000"
    // when no response arrives.
    extra.insert(extra.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
    return curl(proxy, url, extra).out;
}

// Blocking connect. Returns -1 for an unparsable address, a failed source bind or a refused
// connect. With bind_ip, port 0 lets the kernel choose the source port.
int connect_tcp(const std::string& ip, uint16_t port, const std::string& bind_ip) {
    sockaddr_storage ss;
    socklen_t len;
    if (!make_addr(ip, port, ss, len)) return -1;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!bind_ip.empty()) {
        sockaddr_storage bs;
        socklen_t blen;
        make_addr(bind_ip, 0, bs, blen);
        if (bind(fd, reinterpret_cast<sockaddr*>(&bs), blen) != 0) {
            close(fd);
            return -1;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would kill
        // the test. The loop covers partial sends; empty data returns true.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

std::string recv_n(int fd, size_t n, int timeout_ms) {
    std::string out;
    int64_t until = ms_now() + timeout_ms;
    while (out.size() < n && ms_now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        // Asks only for the bytes still missing, so bytes after the first n stay queued for the
        // next read, as the SOCKS replies require.
        ssize_t k = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (k <= 0) break;
        out.append(buf, size_t(k));
    }
    return out;
}

std::string recv_until(int fd, const std::string& until_text, int timeout_ms) {
    std::string out;
    int64_t until = ms_now() + timeout_ms;
    while (out.find(until_text) == std::string::npos && ms_now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        // May read past the marker; everything read is returned.
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        out.append(buf, size_t(k));
    }
    return out;
}

int socks5_connect(int fd, const std::string& host, uint16_t port, const std::string& user, const std::string& pass) {
    // Offers exactly one method: none without a user, username/password otherwise.
    std::string hello = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02", 3);
    if (!send_all(fd, hello)) return -1;
    auto m = recv_n(fd, 2);
    if (m.size() != 2 || m[0] != 5) return -1;
    // 0x100 and 0x101 lie above every one-byte reply code, so they never clash with the CONNECT
    // result.
    if (uint8_t(m[1]) == 0xff) return 0x100;  // no acceptable method
    if (m[1] == 2) {
        std::string a = "\x01";
        a += char(user.size());
        a += user;
        a += char(pass.size());
        a += pass;
        send_all(fd, a);
        auto r = recv_n(fd, 2);
        if (r.size() != 2 || r[1] != 0) return 0x101;  // authentication refused
    }
    std::string req("\x05\x01\x00", 3);
    unsigned char b[16];
    if (inet_pton(AF_INET, host.c_str(), b) == 1) {
        req += char(1);
        req.append(reinterpret_cast<char*>(b), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
        req += char(4);
        req.append(reinterpret_cast<char*>(b), 16);
    } else {
        req += char(3);
        req += char(host.size());
        req += host;
    }
    req += char(port >> 8);
    req += char(port & 0xff);
    send_all(fd, req);
    auto head = recv_n(fd, 4);
    if (head.size() != 4) return -1;
    // Remaining bytes of the bound address plus port: IPv4 4+2 = 6, IPv6 16+2 = 18. A domain-type
    // reply is not consumed.
    size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (rest) recv_n(fd, rest);
    return uint8_t(head[1]);
}

namespace {

// Counts the descriptors of `pid` that `counts` accepts, given the link each one reads as.
template <class Pred>
int count_fds(pid_t pid, Pred counts) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // -1 when the directory cannot be opened, e.g. the process is gone.
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[256];
        // readlink does not NUL-terminate, so the returned length bounds the view; a failed
        // readlink counts as an empty link.
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (counts(std::string_view(link, len < 0 ? 0 : size_t(len)))) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

int open_files(pid_t pid) {
    return count_fds(pid, [](std::string_view) { return true; });
}

int open_sockets(pid_t pid) {
    return count_fds(pid, [](std::string_view link) { return link.starts_with("socket:"); });
}

// Empty once the process is gone; the trailing newline is stripped.
std::string comm_of(pid_t pid) {
    auto s = read_text("/proc/" + std::to_string(pid) + "/comm");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (auto* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        // The name in stat may hold spaces and parentheses, so parsing starts after the last ')',
        // where the state and then the parent pid follow.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        int ppid = 0;
        char state;
        // Processes that vanish mid-scan read as empty text and are skipped.
        if (sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && comm_of(pid) == comm) out.push_back(pid);
    }
    closedir(d);
    return out;
}

}  // namespace qj::testing
