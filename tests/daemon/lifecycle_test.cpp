// The daemon's life: start-up errors, detaching, pid file, signals, reloads, the log file and the worker
// processes that carry more services than one process may open.
#include "daemon/harness.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

using namespace qj::testing;

namespace {

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Waits until the file holds at least `n` occurrences of `needle`.
bool wait_for_in_file(const std::string& path, const std::string& needle, int n, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (count_of(read_text(path), needle) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The daemon's open files once it has finished with connections that just ended: it closes a connection
// when it sees the other side's end, a moment after the test's close, so a single count may still include
// it. Read until the number stays the same for several reads in a row (bounded).
int settled_open_files(pid_t pid) {
    int last = open_files(pid), same = 0;
    for (int i = 0; i < 200 && same < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = open_files(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

std::string socks_peer(uint16_t port, uint16_t origin_port) {
    int fd = connect_tcp("127.0.0.1", port);
    if (fd < 0) return "no connection";
    if (socks5_connect(fd, "127.0.2.1", origin_port) != 0) {
        close(fd);
        return "refused";
    }
    auto line = recv_until(fd, "\n");
    close(fd);
    return line;
}

}  // namespace

TEST(DaemonLifecycle, VersionAndUsage) {
    auto v = run({QJD_DAEMON, "-v"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, std::string("3proxy ") + QJD_VERSION + "\n");
    auto none = run({QJD_DAEMON});
    EXPECT_NE(none.code, 0);
    EXPECT_NE(none.err.find("usage"), std::string::npos);
}

TEST(DaemonLifecycle, ConfigErrorsStopBeforeListening) {
    TempDir dir;
    uint16_t port = free_port();
    std::string p = std::to_string(port);
    struct Case {
        std::string text;
        std::string expect;  // after "<file>:"
    } cases[] = {
        {"auth none\nproxy -p" + p + " -i127.0.0.1\nfrobnicate yes\n", "3: unknown directive: frobnicate"},
        {"proxy -p" + p + " -i127.0.0.1\nproxy -p" + p + " -i127.0.0.1\n", "2: 127.0.0.1:" + p + " is already used"},
        {"users alice\nproxy -p" + p + "\n", "1: not name:CL:password"},
        {"\n\n\nsocks -p" + p + " -i127.0.0.1 -e192.0.2.77\n", "4: exit address 192.0.2.77 is not an address"},
        {"log /nonexistent-dir/x/3proxy.log\nproxy -p" + p + " -i127.0.0.1\n", "1: cannot open log file"},
        {"proxy -p" + p + " -i127.0.0.1\nsocks -p" + p + " -i127.0.0.1 -4 -q\n", "2: unsupported option: -q"},
    };
    for (const auto& c : cases) {
        std::string cfg = dir.file("bad.cfg");
        write_text(cfg, c.text);
        auto r = run({QJD_DAEMON, cfg}, 5000);
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_EQ(r.err.rfind(cfg + ":" + c.expect, 0), 0u) << r.err;
        EXPECT_FALSE(is_listening("127.0.0.1", port)) << c.text;
    }
    // a port that another program holds
    Origin holder("127.0.0.1");
    std::string cfg = dir.file("busy.cfg");
    write_text(cfg, "auth none\n\nproxy -p" + std::to_string(holder.port()) + " -i127.0.0.1\n");
    auto r = run({QJD_DAEMON, cfg}, 5000);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind(cfg + ":3: cannot listen on 127.0.0.1:" + std::to_string(holder.port()), 0), 0u) << r.err;
    // --check reads without listening
    write_text(cfg, "auth none\nproxy -p" + p + " -i127.0.0.1\n");
    EXPECT_EQ(run({QJD_DAEMON, "--check", cfg}).code, 0);
}

TEST(DaemonLifecycle, DaemonModeDetachesAfterListeningAndStopsOnTerm) {
    TempDir dir;
    uint16_t port = free_port();
    std::string cfg = dir.file("3proxy.cfg");
    std::string pidfile = dir.file("3proxy.pid");
    write_text(cfg, "daemon\npidfile " + pidfile + "\nauth none\nproxy -p" + std::to_string(port) + " -i127.0.0.1\n");
    auto r = run({QJD_DAEMON, cfg}, 10000);
    ASSERT_EQ(r.code, 0) << r.err;
    // listening already when the starter returns
    EXPECT_TRUE(is_listening("127.0.0.1", port));
    pid_t pid = std::stoi(read_text(pidfile));
    EXPECT_EQ(comm_of(pid), "3proxy");
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGTERM);
    for (int i = 0; i < 250 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(is_listening("127.0.0.1", port));
    struct stat st;
    EXPECT_NE(stat(pidfile.c_str(), &st), 0);  // removed on exit

    // a failure before detaching still reaches the caller
    Origin holder("127.0.0.1");
    write_text(cfg, "daemon\nauth none\nproxy -p" + std::to_string(holder.port()) + " -i127.0.0.1\n");
    auto bad = run({QJD_DAEMON, cfg}, 10000);
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find(":3: cannot listen on"), std::string::npos) << bad.err;
}

TEST(DaemonLifecycle, ReloadChangesExitAddressWhileTunnelStays) {
    Origin origin("127.0.2.1");
    TempDir dir;
    Daemon d;
    uint16_t port = 0;
    std::string cfg = dir.file("3proxy.cfg");
    std::string log = dir.file("3proxy.log");
    auto config = [&](const std::string& exit) {
        return "log " + log + "\nauth none\nsocks -p" + std::to_string(port) + " -i127.0.0.1 -e" + exit + "\n";
    };
    std::vector<uint16_t> picked;
    ASSERT_TRUE(start_on_free_ports(d, cfg, 1, [&](const std::vector<uint16_t>& p) {
        port = p[0];
        return config("127.0.0.2");
    }, picked)) << d.err();
    ASSERT_TRUE(wait_listening("127.0.0.1", port));
    int tunnel = connect_tcp("127.0.0.1", port);
    ASSERT_EQ(socks5_connect(tunnel, "127.0.2.1", origin.port()), 0);
    EXPECT_EQ(recv_until(tunnel, "\n"), "127.0.0.2\n");
    EXPECT_EQ(socks_peer(port, origin.port()), "127.0.0.2\n");
    int before = settled_open_files(d.pid());

    write_text(cfg, config("127.0.0.3"));
    d.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_in_file(log, "reloaded", 1)) << read_text(log);
    // the open tunnel still carries data both ways
    send_all(tunnel, "still here");
    EXPECT_EQ(recv_n(tunnel, 10), "still here");
    // new connections leave from the new address, through the same listening socket
    EXPECT_EQ(socks_peer(port, origin.port()), "127.0.0.3\n");
    EXPECT_EQ(settled_open_files(d.pid()), before);
    send_all(tunnel, "and after");
    EXPECT_EQ(recv_n(tunnel, 9), "and after");
    close(tunnel);
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonLifecycle, HundredReloadsInARow) {
    Origin origin("127.0.2.1");
    TempDir dir;
    Daemon d;
    std::string cfg = dir.file("3proxy.cfg");
    std::string log = dir.file("3proxy.log");
    std::vector<uint16_t> ports;
    auto config = [&](int round) {
        std::string c = "log " + log + "\nauth none\n";
        // half of the services move every round, half stay
        for (int i = 0; i < 20; ++i) {
            if (i % 2 == 1 && round % 2 == 1) continue;
            std::string exit = "127.0.0." + std::to_string(2 + (round + i) % 3);
            c += "socks -p" + std::to_string(ports[i]) + " -i127.0.0.1 -e" + exit + "\n";
        }
        return c;
    };
    std::vector<uint16_t> picked;
    ASSERT_TRUE(start_on_free_ports(d, cfg, 20, [&](const std::vector<uint16_t>& p) {
        ports = p;
        return config(0);
    }, picked)) << d.err();
    ASSERT_TRUE(wait_listening("127.0.0.1", ports[0]));
    int tunnel = connect_tcp("127.0.0.1", ports[0]);
    ASSERT_EQ(socks5_connect(tunnel, "127.0.2.1", origin.port()), 0);
    recv_until(tunnel, "\n");
    int files = settled_open_files(d.pid());
    for (int round = 1; round <= 100; ++round) {
        write_text(cfg, config(round));
        d.signal(SIGUSR1);
        ASSERT_TRUE(wait_for_in_file(log, "reloaded", round)) << "round " << round;
    }
    EXPECT_TRUE(d.running());
    send_all(tunnel, "x");
    EXPECT_EQ(recv_n(tunnel, 1), "x");
    close(tunnel);
    // round 100 is even: all twenty listen, each with its expected exit address
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(socks_peer(ports[i], origin.port()), "127.0.0." + std::to_string(2 + (100 + i) % 3) + "\n") << i;
    EXPECT_LE(settled_open_files(d.pid()), files);  // nothing leaks across reloads
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonLifecycle, FailedReloadKeepsTheRunningConfiguration) {
    Origin origin("127.0.2.1");
    TempDir dir;
    Daemon d;
    std::string cfg = dir.file("3proxy.cfg");
    std::string log = dir.file("3proxy.log");
    std::string good;
    std::vector<uint16_t> picked;
    ASSERT_TRUE(start_on_free_ports(d, cfg, 1, [&](const std::vector<uint16_t>& p) {
        good = "log " + log + "\nauth none\nsocks -p" + std::to_string(p[0]) + " -i127.0.0.1 -e127.0.0.2\n";
        return good;
    }, picked)) << d.err();
    uint16_t port = picked[0], other = free_port();
    ASSERT_TRUE(wait_listening("127.0.0.1", port));
    // a syntax error, then a service that cannot listen: both leave the running set as it was
    write_text(cfg, good + "socks -p" + std::to_string(other) + " -i127.0.0.1\nbogus\n");
    d.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_in_file(log, "reload failed", 1));
    EXPECT_NE(read_text(log).find(cfg + ":5: unknown directive: bogus"), std::string::npos) << read_text(log);
    Origin holder("127.0.0.1");
    write_text(cfg, "log " + log + "\nauth none\nsocks -p" + std::to_string(port) + " -i127.0.0.1 -e127.0.0.3\n" +
                        "socks -p" + std::to_string(holder.port()) + " -i127.0.0.1\n");
    d.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_in_file(log, "reload failed", 2));
    EXPECT_NE(read_text(log).find(":4: cannot listen on"), std::string::npos) << read_text(log);
    EXPECT_TRUE(d.running());
    EXPECT_EQ(socks_peer(port, origin.port()), "127.0.0.2\n");
    EXPECT_FALSE(is_listening("127.0.0.1", other));
}

TEST(DaemonLifecycle, LogFileCanBeTruncatedWhileRunning) {
    Origin origin("127.0.2.1");
    TempDir dir;
    Daemon d;
    std::string log = dir.file("3proxy.log");
    std::vector<uint16_t> picked;
    ASSERT_TRUE(start_on_free_ports(d, dir.file("3proxy.cfg"), 1, [&](const std::vector<uint16_t>& p) {
        return "log " + log + "\nlogformat \"L%Y %N %U %C %R:%r %T\"\nauth none\nproxy -p" + std::to_string(p[0]) +
               " -i127.0.0.1\n";
    }, picked)) << d.err();
    uint16_t port = picked[0];
    ASSERT_TRUE(wait_listening("127.0.0.1", port));
    std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(curl(proxy, origin.url("/first")).code, 0);
    ASSERT_TRUE(wait_for_in_file(log, "/first", 5, 3000));  // written within about a second
    // what ": > 3proxy.log" does
    { std::ofstream trunc(log, std::ios::trunc); }
    EXPECT_EQ(curl(proxy, origin.url("/second")).code, 0);
    ASSERT_TRUE(wait_for_in_file(log, "/second", 1, 3000));
    auto text = read_text(log);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "the log kept writing at its old offset";
    EXPECT_EQ(text.find("/first"), std::string::npos);
    EXPECT_EQ(text.rfind(" PROXY - 127.0.0.1 127.0.2.1:", 4), 4u) << text;
}

TEST(DaemonLifecycle, LogOnANearlyFullFileSystemStartsAgainAndLeavesRoom) {
    // A file system of 2 MiB of our own, in a mount namespace of this test process (and the daemon it
    // starts); the machine's mounts are not touched.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    TempDir dir;
    const std::string fs = dir.file("small");
    mkdir(fs.c_str(), 0700);
    ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{fs};
    auto free_bytes = [&] {
        struct statvfs vs;
        return statvfs(fs.c_str(), &vs) == 0 ? uint64_t(vs.f_bavail) * vs.f_frsize : 0;
    };
    const uint64_t margin = 256 * 1024;  // the smallest the daemon leaves free
    const std::string log = fs + "/3proxy.log";
    Daemon d;
    std::vector<uint16_t> p;
    ASSERT_TRUE(start_on_free_ports(
        d, dir.file("3proxy.cfg"), 1,
        [&](const std::vector<uint16_t>& ports) {
            return "log " + log + "\nauth strong\nusers u:CL:p\nproxy -p" + std::to_string(ports[0]) + " -i127.0.0.1\n";
        },
        p))
        << d.err();
    // Wrong credentials with long URLs: each request leaves a log line of about 400 bytes.
    const std::string req = "GET http://example.test/" + std::string(400, 'x') +
                            " HTTP/1.1\r\nHost: example.test\r\nProxy-Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n\r\n";
    auto flood = [&](int count) {
        std::atomic<int> next{0}, refused{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&] {
                while (next.fetch_add(1) < count) {
                    int fd = connect_tcp("127.0.0.1", p[0]);
                    if (fd < 0) continue;
                    send_all(fd, req);
                    refused += recv_until(fd, "\r\n", 5000).rfind("HTTP/1.1 407", 0) == 0;
                    close(fd);
                }
            });
        for (auto& t : ts) t.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // written at least once a second
        return refused.load();
    };
    std::atomic<bool> watching{true};
    std::atomic<uint64_t> least_free{free_bytes()};
    std::thread watch([&] {
        while (watching) {
            least_free = std::min<uint64_t>(least_free, free_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Three times what the file system holds.
    EXPECT_EQ(flood(15000), 15000);
    watching = false;
    watch.join();
    std::string text = read_text(log);
    std::printf("2 MiB file system under 15000 logged requests: log %zu bytes, least free %llu bytes\n", text.size(),
                static_cast<unsigned long long>(least_free.load()));
    EXPECT_GE(least_free.load() + 64 * 1024, margin);  // at most one write below the margin, never full
    EXPECT_EQ(text.find("log was started again: less than "), 20u) << text.substr(0, 200);
    EXPECT_GT(count_of(text, " 00005 "), 100);

    // Another program leaves less than the margin free: the (emptied) log takes nothing more, and the
    // proxy goes on answering.
    { std::ofstream trunc(log, std::ios::trunc); }
    {
        std::ofstream filler(fs + "/filler", std::ios::binary);
        std::string block(64 * 1024, 'f');
        while (free_bytes() > margin / 2 + block.size() && filler.write(block.data(), block.size())) filler.flush();
    }
    const uint64_t before = free_bytes();
    ASSERT_LT(before, margin);
    EXPECT_EQ(flood(300), 300);
    EXPECT_EQ(read_text(log), "");
    EXPECT_GE(free_bytes(), before);
    // Room again: the log goes on.
    unlink((fs + "/filler").c_str());
    EXPECT_EQ(flood(20), 20);
    EXPECT_EQ(count_of(read_text(log), " 00005 "), 20) << read_text(log);
}

TEST(DaemonLifecycle, WorkersCarryMoreServicesThanTheFileLimit) {
    Origin origin("127.0.2.1");
    TempDir dir;
    Daemon d;
    // 1,200 services under a limit of 512 open files: several worker processes share them
    const int services = 1200;
    std::string cfg = "log " + dir.file("3proxy.log") + "\nauth none\n";
    std::vector<std::pair<std::string, uint16_t>> listens;
    uint16_t base = 0;
    for (int attempt = 0; attempt < 20 && !base; ++attempt) {
        uint16_t b = free_port("127.0.9.1");
        if (b + 400 < 32768) base = b;
    }
    ASSERT_NE(base, 0);
    for (int i = 0; i < services; ++i) {
        std::string ip = "127.0.9." + std::to_string(1 + i / 400);
        uint16_t port = uint16_t(base + i % 400);
        listens.emplace_back(ip, port);
        cfg += std::string(i % 2 ? "proxy" : "socks") + " -p" + std::to_string(port) + " -i" + ip + "\n";
    }
    auto listening_count = [&] {
        int n = 0;
        for (auto& [ip, port] : listens) n += is_listening(ip, port);
        return n;
    };
    ASSERT_TRUE(d.start(dir.file("3proxy.cfg"), cfg, 512)) << d.err();
    // One service answering says little about the others: the master may still be starting workers then.
    // Every worker runs once every service answers.
    bool up = false;
    for (int i = 0; i < 150 && !up; ++i) {
        up = listening_count() == services;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << d.err();
    auto workers = children_named(d.pid(), "3proxy");
    EXPECT_GE(workers.size(), 3u);
    for (pid_t w : workers) EXPECT_LT(open_files(w), 512);
    for (int i = 0; i < services; i += 37) {
        auto [ip, port] = listens[i];
        std::string proxy = (i % 2 ? "http://" : "socks5h://") + ip + ":" + std::to_string(port);
        EXPECT_EQ(curl(proxy, origin.url()).out, "127.0.0.1") << ip << ":" << port;
    }
    // every service still listens
    EXPECT_EQ(listening_count(), services);

    // a worker that dies is replaced and its services come back
    ASSERT_FALSE(workers.empty());
    kill(workers[0], SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back = listening_count() == services;
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(children_named(d.pid(), "3proxy").size(), workers.size());

    // --workers counts the processes that a start really takes
    auto counted = run({QJD_DAEMON, "--workers", dir.file("3proxy.cfg")}, 20000, 512);
    EXPECT_EQ(counted.code, 0) << counted.err;
    EXPECT_EQ(counted.out, std::to_string(workers.size()) + "\n");

    // a reload reaches every worker
    d.signal(SIGUSR1);
    EXPECT_TRUE(wait_for_in_file(dir.file("3proxy.log"), "reloaded", int(workers.size()), 10000));
    EXPECT_EQ(d.stop(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(children_named(d.pid(), "3proxy").empty());
    EXPECT_FALSE(is_listening(listens[0].first, listens[0].second));
}

// The installer's shape (a user and its own rules per proxy) over several workers: each worker keeps only
// its own services' users in full, and still answers every credential as one process would: the proxy's
// own user gets through, another proxy's user is denied by the rules (403 / SOCKS "not allowed"), a wrong
// password is refused (407 / SOCKS authentication failure); also after a reload.
TEST(DaemonLifecycle, WorkersAnswerPerProxyUsersAsOneProcessWould) {
    Origin origin("127.0.2.1");
    TempDir dir;
    Daemon d;
    const int services = 600;
    auto user = [](int i) { return "u" + std::to_string(i); };
    auto pass = [](int i) { return "p" + std::to_string(i * 7919 % 10007); };
    // Another process may take a port of the range (on every address) first: then another range.
    uint16_t base = 0;
    bool started = false;
    for (int attempt = 0; attempt < 10 && !started; ++attempt) {
        base = free_port("127.0.9.11");
        if (base + services >= 32768) continue;
        std::string cfg = "log " + dir.file("3proxy.log") + "\nauth strong\nusers";
        for (int i = 0; i < services; ++i) cfg += " " + user(i) + ":CL:" + pass(i);
        cfg += "\n";
        for (int i = 0; i < services; ++i)
            cfg += "flush\ndeny * * 10.0.0.0/8,169.254.0.0/16\nallow " + user(i) + "\n" +
                   std::string(i % 2 ? "proxy" : "socks") + " -p" + std::to_string(base + i) + " -i127.0.9.11\n";
        started = d.start(dir.file("3proxy.cfg"), cfg, 512) &&
                  wait_listening("127.0.9.11", uint16_t(base + services - 1), 15000);
        if (!started) d.stop();
    }
    ASSERT_TRUE(started) << d.err();
    ASSERT_GE(children_named(d.pid(), "3proxy").size(), 2u);
    // The services are shared out over the workers, which come up one by one: the last port listening says
    // nothing of the others.
    for (int i = 0; i < services; i += 53) ASSERT_TRUE(wait_listening("127.0.9.11", uint16_t(base + i), 15000)) << i;

    auto check_all = [&] {
        for (int i = 0; i < services; i += 53) {
            SCOPED_TRACE(i);
            int other = (i + services / 2 + 1) % services;
            std::string at = "127.0.9.11:" + std::to_string(base + i);
            struct Case {
                std::string name, pw;
                std::string http;  // curl's code
                int socks;         // reply to the CONNECT; 0x101: refused at the password step
            } cases[] = {
                {user(i), pass(i), "200", 0},
                {user(other), pass(other), "403", 2},
                {user(other), pass(i), "407", 0x101},
                {"nobody", pass(i), "407", 0x101},
            };
            for (const auto& k : cases) {
                SCOPED_TRACE(k.name + ":" + k.pw);
                if (i % 2) {
                    EXPECT_EQ(curl_code("http://" + k.name + ":" + k.pw + "@" + at, origin.url()), k.http);
                } else {
                    int fd = connect_tcp("127.0.9.11", uint16_t(base + i));
                    ASSERT_GE(fd, 0);
                    EXPECT_EQ(socks5_connect(fd, "127.0.2.1", origin.port(), k.name, k.pw), k.socks);
                    close(fd);
                }
            }
        }
    };
    check_all();
    auto workers = children_named(d.pid(), "3proxy");
    d.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_in_file(dir.file("3proxy.log"), "reloaded", int(workers.size()), 10000));
    check_all();
    EXPECT_EQ(d.stop(), 0);
}

// A running daemon cannot add processes on a reload: a set that outgrows one process keeps its running
// configuration and says so, and --workers tells the scripts beforehand that they must restart instead.
TEST(DaemonLifecycle, WorkersOptionTellsWhenAReloadCannotGrow) {
    TempDir dir;
    Daemon d;
    std::string path = dir.file("3proxy.cfg");
    std::string log = dir.file("3proxy.log");
    uint16_t base = 0;
    for (int attempt = 0; attempt < 20 && !base; ++attempt) {
        uint16_t b = free_port("127.0.10.1");
        if (b + 450 < 32768) base = b;
    }
    ASSERT_NE(base, 0);
    auto services = [&](int n) {
        std::string cfg = "log " + log + "\nauth none\n";
        for (int i = 0; i < n; ++i) cfg += "proxy -p" + std::to_string(base + i) + " -i127.0.10.1\n";
        return cfg;
    };
    ASSERT_TRUE(d.start(path, services(1), 512)) << d.err();
    ASSERT_TRUE(wait_listening("127.0.10.1", base)) << d.err();
    EXPECT_TRUE(children_named(d.pid(), "3proxy").empty());
    EXPECT_EQ(run({QJD_DAEMON, "--workers", path}, 20000, 512).out, "1\n");

    // 450 services under 512 open files: more than one process can hold (a start shares them out over
    // three workers, each with half of its files for listening)
    write_text(path, services(450));
    auto counted = run({QJD_DAEMON, "--workers", path}, 20000, 512);
    EXPECT_EQ(counted.code, 0) << counted.err;
    EXPECT_EQ(counted.out, "3\n");
    d.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_in_file(log, "reload failed", 1)) << read_text(log);
    EXPECT_TRUE(is_listening("127.0.10.1", base));
    EXPECT_FALSE(is_listening("127.0.10.1", uint16_t(base + 449)));
    EXPECT_EQ(d.stop(), 0);

    // errors as with --check
    write_text(path, "auth none\nproxy -pX\n");
    auto bad = run({QJD_DAEMON, "--workers", path});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err.rfind(path + ":2: ", 0), 0u) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}
