// Fair shares under a flood: a few client addresses hold as many connections as they can, idle, waiting
// on a target that never answers, or as established tunnels to a target of their own that never sends,
// against one port or a whole set, and a third address that only makes ordinary requests must still be
// served. Tunnels whose clients have gone give their places back. The tests run in a private network
// namespace of their own, where every address of 127.0.0.0/8 is a separate source on loopback.
#include "daemon/harness.hpp"
#include "limits.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

using namespace qj::testing;

namespace {

// Moves this process into a network namespace of its own with loopback up. Children started later (the
// daemon) follow it; the machine's own network is never touched.
std::string private_network() {
    if (unshare(CLONE_NEWNET) != 0) return std::string("no private network namespace: ") + std::strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up =
        fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    return up ? std::string() : std::string("cannot bring loopback up: ") + std::strerror(errno);
}

// A connection from `source` that gives up after `timeout_ms` when the listener's queue is full.
int open_from(const std::string& source, uint16_t port, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket listening with `backlog` on a port of 127.0.0.1 that the kernel picks, written to `port`.
int loopback_listener(int backlog, uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A target that never answers: its queue holds one connection that nobody accepts, after that the
// kernel drops every further SYN without a word.
struct SilentTarget {
    int fd = -1;
    uint16_t port = 0;
    int filler = -1;
    SilentTarget() {
        fd = loopback_listener(0, port);
        filler = open_from("127.0.0.1", port, 500);
    }
    ~SilentTarget() {
        if (filler >= 0) close(filler);
        close(fd);
    }
};

// A target that takes every connection and then neither reads nor closes it, as an attacker's own server
// does; with `greeting`, that many bytes go out on each connection first.
class HoldingTarget {
public:
    explicit HoldingTarget(size_t greeting = 0) {
        fd_ = loopback_listener(4096, port);
        thr_ = std::thread([this, greeting] {
            const std::string bytes(greeting, 'g');
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                if (greeting) {
                    timeval tv{10, 0};
                    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                    send_all(c, bytes);
                }
                held_.push_back(c);
                accepted = int(held_.size());
            }
        });
    }
    ~HoldingTarget() {
        stop_ = true;
        thr_.join();
        for (int c : held_) close(c);
        close(fd_);
    }
    uint16_t port = 0;
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thr_;
};

enum class Proto { Http, Socks };
constexpr const char* kUser = "musteri";
constexpr const char* kPass = "Parola-7";
constexpr const char* kAuth = "bXVzdGVyaTpQYXJvbGEtNw==";  // base64 of kUser:kPass

// The installers' figures: maxconn 2000 on every service, and their time limits; with credentials, the
// set's one user.
std::string set_config(const std::vector<uint16_t>& ports, Proto proto, bool credentials, uint32_t maxconn = 2000,
                       const std::string& extra = "") {
    std::string t = extra + "maxconn " + std::to_string(maxconn) + "\ntimeouts 1 5 30 60 180 1800 15 60\n";
    t += credentials ? std::string("auth strong\nusers ") + kUser + ":CL:" + kPass + "\nallow " + kUser + "\n"
                     : std::string("auth none\n");
    for (uint16_t p : ports)
        t += (proto == Proto::Socks ? "socks -p" : "proxy -p") + std::to_string(p) + " -i127.0.0.1\n";
    return t;
}

int64_t ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The proxy's answer head, read a byte at a time so that nothing of the tunnel's first bytes is taken.
std::string answer_head(int fd, int timeout_ms) {
    std::string head;
    for (int64_t until = ms_now() + timeout_ms; head.find("\r\n\r\n") == std::string::npos;) {
        pollfd p{fd, POLLIN, 0};
        int left = int(until - ms_now());
        char c;
        if (left <= 0 || poll(&p, 1, left) <= 0 || recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    return head;
}

// A tunnel from `source` through the proxy on `port` to 127.0.0.1:`to`; the socket once the proxy has
// said yes, else -1 (refused, closed, or the listener's queue full).
int open_tunnel(const std::string& source, uint16_t port, uint16_t to, Proto proto, bool credentials) {
    int fd = open_from(source, port, 200);
    if (fd < 0) return -1;
    bool ok = false;
    if (proto == Proto::Socks) {
        ok = socks5_connect(fd, "127.0.0.1", to, credentials ? kUser : "", credentials ? kPass : "") == 0;
    } else {
        std::string req = "CONNECT 127.0.0.1:" + std::to_string(to) + " HTTP/1.1\r\n";
        if (credentials) req += std::string("Proxy-Authorization: Basic ") + kAuth + "\r\n";
        ok = send_all(fd, req + "\r\n") && answer_head(fd, 5000).rfind("HTTP/1.1 200", 0) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the other side has closed (or reset) the connection, without waiting.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    char c;
    return poll(&p, 1, 0) > 0 &&
           (p.revents & (POLLHUP | POLLERR | POLLRDHUP) || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
}

// Real work of a fourth address through its own tunnels to the echo origin while an attack runs: an
// interactive session (a line, its echo, a pause shorter than the idle mark) and a bulk transfer that
// sends and reads back all the time. Whatever goes wrong is counted.
class RealClient {
public:
    RealClient(uint16_t port, uint16_t origin, Proto proto, bool credentials) {
        for (int* fd : {&interactive_, &bulk_}) {
            *fd = open_tunnel("127.0.3.1", port, origin, proto, credentials);
            // the echo origin first greets with the address it sees, the proxy's
            if (*fd >= 0 && recv_until(*fd, "\n", 5000) != "127.0.0.1\n") {
                close(*fd);
                *fd = -1;
            }
        }
        if (interactive_ < 0 || bulk_ < 0) return;
        threads_.emplace_back([this] {
            for (int i = 0; !stop_; ++i) {
                std::string line = "line " + std::to_string(i) + "\n";
                if (!send_all(interactive_, line) || recv_until(interactive_, "\n", 5000) != line) {
                    ++failures;
                    return;
                }
                ++lines;
                std::this_thread::sleep_for(std::chrono::milliseconds(qjd::kIdleMs / 3));
            }
        });
        threads_.emplace_back([this] {
            const std::string chunk(64 * 1024, 'b');
            while (!stop_) {
                if (!send_all(bulk_, chunk) || recv_n(bulk_, chunk.size(), 10000).size() != chunk.size()) {
                    ++failures;
                    return;
                }
                bulk_bytes += chunk.size();
            }
        });
    }
    ~RealClient() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (int fd : {interactive_, bulk_})
            if (fd >= 0) close(fd);
    }
    bool started() const { return interactive_ >= 0 && bulk_ >= 0; }
    std::atomic<int> failures{0}, lines{0};
    std::atomic<uint64_t> bulk_bytes{0};

private:
    int interactive_ = -1, bulk_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

enum class Attack { Idle, ConnectToSilentTarget, IdleTunnels };

struct Case {
    int attackers;
    Attack attack;
    size_t ports;          // 1: one port; more: a whole set
    unsigned long nofile;  // the daemon's open-file limit (small: the process's budget is what fills)
    Proto proto = Proto::Http;
    bool credentials = false;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.attackers << " addresses, " << c.ports << " port(s), open-file limit " << c.nofile
        << (c.proto == Proto::Socks ? ", SOCKS5" : ", HTTP") << (c.credentials ? ", with credentials" : "");
}

std::string name_of(const ::testing::TestParamInfo<Case>& i) {
    const char* attack = i.param.attack == Attack::Idle                    ? "Idle"
                         : i.param.attack == Attack::ConnectToSilentTarget ? "ConnectToSilentTarget"
                                                                           : "IdleTunnels";
    return std::to_string(i.param.attackers) + "Addresses" + attack + (i.param.ports == 1 ? "OnePort" : "WholeSet") +
           (i.param.attack == Attack::IdleTunnels
                ? std::string(i.param.proto == Proto::Socks ? "Socks" : "Http") + (i.param.credentials ? "User" : "")
                : "");
}

class DaemonFairness : public ::testing::TestWithParam<Case> {};

TEST_P(DaemonFairness, AThirdAddressIsStillServed) {
    const Case& c = GetParam();
    if (auto why = private_network(); !why.empty()) GTEST_SKIP() << why;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Connections each attacking address keeps open: 1,000, or for tunnels 3,000 in all (more than a
    // port's maxconn, and than the budgets of the two processes that a set of 20 ports takes with the
    // small open-file limit). The attackers' tunnels take a descriptor of the target here too.
    const int hold = c.attack == Attack::IdleTunnels ? 3000 / c.attackers : 1000;
    const int per_connection = c.attack == Attack::IdleTunnels ? 2 : 1;
    ASSERT_GE(rl.rlim_cur, rlim_t(c.attackers * hold * per_connection + 256)) << "the test needs more open files";

    TempDir dir;
    Origin origin("127.0.0.1");
    SilentTarget silent;
    ASSERT_GE(silent.filler, 0);
    HoldingTarget holding;
    Daemon d;
    std::vector<uint16_t> ports;
    // The namespace is ours alone: a free port stays free.
    while (ports.size() < c.ports) {
        uint16_t p = free_port();
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    ASSERT_TRUE(d.start(dir.file("3proxy.cfg"), set_config(ports, c.proto, c.credentials), c.nofile)) << d.err();
    for (uint16_t p : ports) ASSERT_TRUE(wait_listening("127.0.0.1", p, 20000)) << d.err();
    // Real work of another address goes on through the attack, on the first port.
    std::optional<RealClient> real;
    if (c.attack == Attack::IdleTunnels) {
        real.emplace(ports[0], origin.port(), c.proto, c.credentials);
        ASSERT_TRUE(real->started());
    }

    const std::string ask_silent = "CONNECT 127.0.0.1:" + std::to_string(silent.port) + " HTTP/1.1\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<int> filled{0};
    std::vector<std::atomic<int>> held(size_t(c.attackers));
    std::vector<std::thread> attackers;
    for (int a = 0; a < c.attackers; ++a) {
        attackers.emplace_back([&, a] {
            const std::string source = "127.0.1." + std::to_string(a + 1);
            std::vector<int> fds;
            size_t next_port = size_t(a);
            int opened = 0;
            bool first_round = true;
            // Keeps `hold` connections open, reopening at once whatever the daemon closes; bounded.
            while (!stop && opened < 200000) {
                while (int(fds.size()) < hold && !stop && opened < 200000) {
                    uint16_t port = ports[next_port++ % ports.size()];
                    int fd = c.attack == Attack::IdleTunnels
                                 ? open_tunnel(source, port, holding.port, c.proto, c.credentials)
                                 : open_from(source, port, 200);
                    ++opened;
                    if (fd < 0) break;
                    if (c.attack == Attack::ConnectToSilentTarget) send_all(fd, ask_silent);
                    fds.push_back(fd);
                }
                if (first_round) {
                    first_round = false;
                    ++filled;
                }
                std::vector<pollfd> ps;
                for (int fd : fds) ps.push_back(pollfd{fd, POLLIN, 0});
                poll(ps.data(), ps.size(), 20);
                std::vector<int> keep;
                for (auto& p : ps) {
                    if (p.revents) close(p.fd);  // closed by the daemon (or answered): open another
                    else keep.push_back(p.fd);
                }
                fds.swap(keep);
                held[size_t(a)] = int(fds.size());
            }
            for (int fd : fds) close(fd);
        });
    }
    for (int waited = 0; filled < c.attackers && waited < 60000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Tunnels that have just moved data are never pushed out: the attackers' become idle first.
    if (c.attack == Attack::IdleTunnels) std::this_thread::sleep_for(std::chrono::milliseconds(qjd::kIdleMs));

    // The third address: one tunnel at a time, over the ports in turn.
    const int requests = 20;
    int served = 0;
    for (int i = 0; i < requests; ++i) {
        int fd = open_tunnel("127.0.2.1", ports[size_t(i) % ports.size()], origin.port(), c.proto, c.credentials);
        if (fd >= 0) {
            ++served;
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int attack_held = 0;
    for (auto& h : held) attack_held += h;
    stop = true;
    for (auto& t : attackers) t.join();
    std::printf("%d addresses, %zu port(s): attackers held %d connections, third address served %d of %d\n",
                c.attackers, ports.size(), attack_held, served, requests);
    RecordProperty("third_address_served", served);
    EXPECT_GE(served * 10, requests * 9);
    if (real) {
        // The real client's tunnels carried on through it all.
        std::printf("real client meanwhile: %d lines echoed, %llu bulk bytes, %d failures\n", real->lines.load(),
                    static_cast<unsigned long long>(real->bulk_bytes.load()), real->failures.load());
        EXPECT_EQ(real->failures.load(), 0);
        EXPECT_GT(real->lines.load(), 0);
        EXPECT_GT(real->bulk_bytes.load(), 0u);
    }
    // The flood was real: the attackers held more than the daemon lets a port or process keep unfinished.
    EXPECT_GT(attack_held, 500);
    EXPECT_TRUE(d.running());
}

INSTANTIATE_TEST_SUITE_P(Floods, DaemonFairness,
                         ::testing::Values(Case{2, Attack::Idle, 1, 0}, Case{6, Attack::Idle, 1, 0},
                                           Case{2, Attack::ConnectToSilentTarget, 1, 0},
                                           Case{6, Attack::ConnectToSilentTarget, 1, 0},
                                           Case{2, Attack::Idle, 20, 3000}, Case{6, Attack::Idle, 20, 3000},
                                           Case{2, Attack::ConnectToSilentTarget, 20, 3000},
                                           Case{6, Attack::ConnectToSilentTarget, 20, 3000},
                                           Case{2, Attack::IdleTunnels, 1, 0, Proto::Http, true},
                                           Case{6, Attack::IdleTunnels, 1, 0, Proto::Socks, false},
                                           Case{20, Attack::IdleTunnels, 1, 0, Proto::Http, false},
                                           Case{2, Attack::IdleTunnels, 20, 3000, Proto::Socks, true},
                                           Case{6, Attack::IdleTunnels, 20, 3000, Proto::Http, false},
                                           Case{20, Attack::IdleTunnels, 20, 3000, Proto::Socks, false}),
                         name_of);

// Counts the sockets of `pid` until they are no more than `most`; false when that does not happen
// within `limit_ms`.
bool sockets_fall_to(pid_t pid, int most, int limit_ms) {
    for (int64_t until = ms_now() + limit_ms; ms_now() < until;) {
        if (open_sockets(pid) <= most) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return open_sockets(pid) <= most;
}

TEST(DaemonTunnels, TunnelsWhoseClientsHaveGoneGiveTheirPlacesBack) {
    if (auto why = private_network(); !why.empty()) GTEST_SKIP() << why;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, rlim_t(2 * 2000 + 256)) << "the test needs more open files";
    TempDir dir;
    Origin origin("127.0.0.1");
    // Targets that never close: most of the tunnels stay quiet, some first carry enough to go on on a
    // relay thread.
    HoldingTarget quiet, loud(300 * 1024);
    Daemon d;
    uint16_t port = free_port();
    ASSERT_TRUE(d.start(dir.file("3proxy.cfg"), set_config({port}, Proto::Http, false))) << d.err();
    ASSERT_TRUE(wait_listening("127.0.0.1", port, 20000)) << d.err();
    // Sockets, not every descriptor: the daemon may still be starting its relay threads (each with its
    // own event descriptors) after its port listens, and it keeps a stock of pipes after a busy while.
    const int before = open_sockets(d.pid());

    // Two addresses fill the port (maxconn 2000) with tunnels, then leave.
    std::atomic<int> opened{0}, relayed{0}, done{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> attackers;
    for (int a = 0; a < 2; ++a) {
        attackers.emplace_back([&, a] {
            const std::string source = "127.0.1." + std::to_string(a + 1);
            std::vector<int> fds;
            for (int i = 0; i < 1000; ++i) {
                bool bulk = i % 20 == 0;
                int fd = open_tunnel(source, port, bulk ? loud.port : quiet.port, Proto::Http, false);
                if (fd < 0) continue;
                if (bulk && recv_n(fd, 300 * 1024, 10000).size() == 300 * 1024) ++relayed;
                fds.push_back(fd);
            }
            opened += int(fds.size());
            ++done;
            while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int fd : fds) close(fd);
        });
    }
    while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int held = open_sockets(d.pid());
    const int64_t left = ms_now();
    leave = true;
    for (auto& t : attackers) t.join();
    EXPECT_GE(opened.load(), 1900);
    EXPECT_GE(relayed.load(), 90);
    EXPECT_GE(held - before, 2 * 1900);  // two sockets each while their clients were there

    // Their targets never close, and the daemon's idle limit is half an hour: the tunnels close as soon
    // as the side left open stays quiet for the drain limit.
    EXPECT_TRUE(sockets_fall_to(d.pid(), before, 60000))
        << open_sockets(d.pid()) << " sockets open, " << before << " before";
    const int64_t drained = ms_now() - left;
    int served = 0;
    for (int i = 0; i < 20; ++i) {
        int fd = open_tunnel("127.0.2.1", port, origin.port(), Proto::Http, false);
        if (fd >= 0) {
            ++served;
            close(fd);
        }
    }
    std::printf(
        "2 addresses left %d tunnels (%d of them relayed): daemon sockets %d before, %d with them, back in "
        "%lld ms; third address served %d of 20\n",
        opened.load(), relayed.load(), before, held, static_cast<long long>(drained), served);
    EXPECT_EQ(served, 20);
    EXPECT_TRUE(d.running());
}

TEST(DaemonTunnels, APortCountsItsConnectionsAcrossAReload) {
    if (auto why = private_network(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    HoldingTarget holding;
    Daemon d;
    uint16_t port = free_port();
    const std::string log = dir.file("3proxy.log");
    const std::string cfg = set_config({port}, Proto::Http, false, 10, "log " + log + "\n");
    ASSERT_TRUE(d.start(dir.file("3proxy.cfg"), cfg)) << d.err();
    ASSERT_TRUE(wait_listening("127.0.0.1", port, 20000)) << d.err();
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
        int fd = open_tunnel("127.0.1.1", port, holding.port, Proto::Http, false);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // The port is full, and the source that fills it gets no more: before a reload and after it.
    EXPECT_EQ(open_tunnel("127.0.1.1", port, holding.port, Proto::Http, false), -1);
    d.signal(SIGUSR1);
    for (int i = 0; i < 200 && read_text(log).find("reloaded") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read_text(log).find("reloaded"), std::string::npos) << read_text(log);
    EXPECT_EQ(open_tunnel("127.0.1.1", port, holding.port, Proto::Http, false), -1);
    // Another address takes the place of an idle one (once they are idle), and the log says so.
    int other = -1;
    for (int64_t until = ms_now() + 20000; other < 0 && ms_now() < until;) {
        other = open_tunnel("127.0.2.1", port, holding.port, Proto::Http, false);
        if (other < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(other, 0);
    int gone = 0;
    for (int64_t until = ms_now() + 10000; gone == 0 && ms_now() < until;) {
        for (int fd : fds) gone += closed_by_peer(fd);
        if (gone == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(gone, 1);
    const std::string note = "closed idle connections to make room for other addresses: 127.0.1.1 (1), 1 in all";
    for (int i = 0; i < 100 && read_text(log).find(note) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(read_text(log).find(note), std::string::npos) << read_text(log);
    close(other);
    for (int fd : fds) close(fd);
}

}  // namespace
