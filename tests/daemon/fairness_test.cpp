// Fair shares under a flood: a few client addresses hold as many connections as they can, idle or
// waiting on a target that never answers, against one port or a whole set, and a third address that
// only makes ordinary requests must still be served. The test runs in a private network namespace of
// its own, where every address of 127.0.0.0/8 is a separate source on loopback.
#include "daemon/harness.hpp"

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
#include <chrono>
#include <cstdio>
#include <cstring>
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

// A target that never answers: its queue holds one connection that nobody accepts, after that the
// kernel drops every further SYN without a word.
struct SilentTarget {
    int fd = -1;
    uint16_t port = 0;
    int filler = -1;
    SilentTarget() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        filler = open_from("127.0.0.1", port, 500);
    }
    ~SilentTarget() {
        if (filler >= 0) close(filler);
        close(fd);
    }
};

enum class Attack { Idle, ConnectToSilentTarget };

struct Case {
    int attackers;
    Attack attack;
    size_t ports;          // 1: one port; more: a whole set
    unsigned long nofile;  // the daemon's open-file limit (small: the process's budget is what fills)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.attackers << " addresses, " << c.ports << " port(s), open-file limit " << c.nofile;
}

std::string name_of(const ::testing::TestParamInfo<Case>& i) {
    return std::to_string(i.param.attackers) + "Addresses" +
           (i.param.attack == Attack::Idle ? "Idle" : "ConnectToSilentTarget") +
           (i.param.ports == 1 ? "OnePort" : "WholeSet");
}

class DaemonFairness : public ::testing::TestWithParam<Case> {};

TEST_P(DaemonFairness, AThirdAddressIsStillServed) {
    const Case& c = GetParam();
    if (auto why = private_network(); !why.empty()) GTEST_SKIP() << why;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    const int hold = 1000;  // connections each attacking address keeps open
    ASSERT_GE(rl.rlim_cur, rlim_t(c.attackers * hold + 256)) << "the test needs more open files";

    TempDir dir;
    Origin origin("127.0.0.1");
    SilentTarget silent;
    ASSERT_GE(silent.filler, 0);
    Daemon d;
    std::vector<uint16_t> ports;
    // The installers' figures: maxconn 2000 on every service, and their time limits.
    auto cfg = [](const std::vector<uint16_t>& ps) {
        std::string t = "maxconn 2000\ntimeouts 1 5 30 60 180 1800 15 60\nauth none\n";
        for (uint16_t p : ps) t += "proxy -p" + std::to_string(p) + " -i127.0.0.1\n";
        return t;
    };
    // The namespace is ours alone: a free port stays free.
    while (ports.size() < c.ports) {
        uint16_t p = free_port();
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    ASSERT_TRUE(d.start(dir.file("3proxy.cfg"), cfg(ports), c.nofile)) << d.err();
    for (uint16_t p : ports) ASSERT_TRUE(wait_listening("127.0.0.1", p, 20000)) << d.err();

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
                    int fd = open_from(source, ports[next_port++ % ports.size()], 200);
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
    for (int waited = 0; filled < c.attackers && waited < 20000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The third address: one tunnel at a time, over the ports in turn.
    const int requests = 20;
    int served = 0;
    for (int i = 0; i < requests; ++i) {
        uint16_t port = ports[size_t(i) % ports.size()];
        int fd = open_from("127.0.2.1", port, 3000);
        if (fd >= 0) {
            // The proxy answers 200 once the origin has taken the connection.
            send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
            served += recv_until(fd, "\r\n\r\n", 5000).rfind("HTTP/1.1 200", 0) == 0;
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
                                           Case{6, Attack::ConnectToSilentTarget, 20, 3000}),
                         name_of);

}  // namespace
