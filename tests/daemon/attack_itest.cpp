// The daemon under attack in the sandbox: it runs on the sandbox server as an installation would, the test
// process in the client namespace is the attacker, and the echo host is another user of the same proxies.
// Targets are the server's own services (its sshd on every address, also one added after the start), a
// private network behind it, and special ranges in every spelling. Every flood is bounded in count and time.
#include "daemon/harness.hpp"
#include "remote/ops/service.hpp"
#include "sandbox/daemon_on_server.hpp"
#include "sandbox/sandbox.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace sbx = qj::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDir = "/root/3proxy-ipv4";  // the IPv4 set's folder, so the program's log actions apply
constexpr const char* kUser = "saldiri";
constexpr const char* kPass = "Gizli-42";
constexpr const char* kAuth = "c2FsZGlyaTpHaXpsaS00Mg==";  // base64 of kUser:kPass
constexpr uint64_t kLogLimit = 1 << 20;
// Ports: strong HTTP and SOCKS5 of an IPv4 set, of an IPv6-style set (-64), and a password-free pair.
constexpr uint16_t kHttp4 = 3400, kSocks4 = 3401, kHttp6 = 3402, kSocks6 = 3403, kHttpOpen = 3404, kSocksOpen = 3405;
constexpr const char* kAddedV4 = "198.18.1.77";
constexpr const char* kBridge = "172.17.0.2";  // a container on a docker-style bridge behind the server
// A bridge that the server gets after the daemon started, as container and VM hosts give their guests
// public addresses: a block of the server's routed IPv4 range and a /64 of its IPv6 prefix.
constexpr const char* kGuestBridge4 = "198.18.1.129", *kGuest4 = "198.18.1.130";
constexpr const char* kGuestNet = "qjguest";

int64_t ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string bracket(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

class DaemonAttack : public ::testing::Test {
protected:
    static inline std::optional<sbx::Sandbox> sb;
    static inline std::string skip_reason, setup_error, added_v6;

    static std::string host_dir() { return sb->root + "/3proxy-ipv4"; }
    static sbx::CommandResult on_server(const std::string& cmd) { return sbx::server(*sb, cmd); }

    static void SetUpTestSuite() {
        sb = sbx::load(&skip_reason);
        if (!sb) return;
        if (sb->profile != "default" || sb->server_ipv6.empty() || sb->server_ipv4_extra.size() < 2) {
            skip_reason = "needs the default profile with the server's IPv6 and extra IPv4 addresses";
            sb.reset();
            return;
        }
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        added_v6 = sb->ipv6_prefix_addr + "77";
        on_server(std::string("[ -f ") + kDir + "/3proxy.pid ] && kill $(cat " + kDir + "/3proxy.pid); rm -rf " + kDir);
        setup_error = sbx::place_daemon(host_dir(), QJ_DAEMON_BIN);
        if (!setup_error.empty()) return;
        std::ofstream(host_dir() + "/.meta") << "LOG=on\nAUTH=proxy2\n";
        const std::string v4 = sb->server_ipv4, v6 = sb->server_ipv6, d = kDir;
        std::ofstream cfg(host_dir() + "/3proxy.cfg");
        cfg << "nserver 127.0.0.1:9\n"
               "daemon\n"
               "pidfile " << d << "/3proxy.pid\n"
               "maxconn 2000\n"
               "timeouts 1 5 30 60 180 1800 15 60\n"
               "log " << d << "/3proxy.log\n"
               "auth strong\n"
               "users " << kUser << ":CL:" << kPass << "\n"
               "allow " << kUser << "\n"
               "proxy -p" << kHttp4 << " -i" << v4 << " -e" << v4 << "\n"
               "socks -p" << kSocks4 << " -i" << v4 << " -e" << v4 << "\n"
               "proxy -p" << kHttp6 << " -i" << v4 << " -e" << v4 << " -e" << v6 << " -64\n"
               "socks -p" << kSocks6 << " -i" << v4 << " -e" << v4 << " -e" << v6 << " -64\n"
               "flush\n"
               "auth none\n"
               "proxy -p" << kHttpOpen << " -i" << v4 << " -46\n"
               "socks -p" << kSocksOpen << " -i" << v4 << " -46\n";
        cfg.close();
        // The names go through the server's hosts file; the name server is a closed local port.
        auto r = on_server("printf '%s\\n' '" + v6 + " own6.attack.test' '" + sb->server_ipv4_extra[1] +
                           " own4.attack.test' '" + kBridge + " bridge.attack.test' >> /etc/hosts");
        if (r.exit_code != 0) {
            setup_error = "cannot write the server's hosts file: " + r.err;
            return;
        }
        // The bridge network lies behind the server: its container answers HTTP like the echo host.
        r = sbx::echo_host(*sb, std::string("ip addr add ") + kBridge + "/32 dev lo");
        if (r.exit_code != 0) {
            setup_error = "cannot add the bridge address: " + r.err;
            return;
        }
        setup_error = sbx::start_daemon(*sb, d, "--log-limit " + std::to_string(kLogLimit));
        if (!setup_error.empty()) return;
        // Addresses that the server gets after the daemon started.
        r = on_server("ip addr add " + std::string(kAddedV4) + "/32 dev " + sb->server_if + " && ip -6 addr add " +
                      added_v6 + "/128 dev " + sb->server_if + " nodad");
        if (r.exit_code != 0) setup_error = "cannot add addresses to the server: " + r.err;
    }

    static void TearDownTestSuite() {
        if (!sb) return;
        on_server(std::string("[ -f ") + kDir + "/3proxy.pid ] && kill $(cat " + kDir + "/3proxy.pid); sleep 0.5; rm -rf " +
                  kDir + "; sed -i '/attack\\.test/d' /etc/hosts; ip addr del " + kAddedV4 + "/32 dev " + sb->server_if +
                  "; ip -6 addr del " + added_v6 + "/128 dev " + sb->server_if);
        sbx::echo_host(*sb, std::string("ip addr del ") + kBridge + "/32 dev lo");
        remove_guest();
    }

    static void remove_guest() {
        on_server(std::string("ip netns pids ") + kGuestNet + " 2>/dev/null | xargs -r kill -9; ip netns del " + kGuestNet +
                  " 2>/dev/null; ip link del qjbr0 2>/dev/null; true");
    }

    // The /64 of the guests: the last of the server's routed prefix.
    static std::string guest_net6() { return sb->ipv6_prefix_addr.substr(0, sb->ipv6_prefix_addr.size() - 2) + ":ffff:"; }

    void SetUp() override {
        if (!sb) GTEST_SKIP() << skip_reason;
        ASSERT_TRUE(setup_error.empty()) << setup_error;
    }

    static bool is_socks(uint16_t port) { return port == kSocks4 || port == kSocks6 || port == kSocksOpen; }
    static bool needs_auth(uint16_t port) { return port != kHttpOpen && port != kSocksOpen; }

    // Asks the proxy on `port` for a tunnel to host:tport. Returns the HTTP status or the SOCKS5 reply
    // code (0 = success), -1 when the proxy gave no answer.
    int ask_tunnel(uint16_t port, const std::string& host, uint16_t tport) {
        int fd = qj::testing::connect_tcp(sb->server_ipv4, port);
        if (fd < 0) return -1;
        int code = -1;
        if (is_socks(port)) {
            code = qj::testing::socks5_connect(fd, host, tport, needs_auth(port) ? kUser : "",
                                               needs_auth(port) ? kPass : "");
        } else {
            std::string hp = bracket(host) + ":" + std::to_string(tport);
            std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
            if (needs_auth(port)) req += std::string("Proxy-Authorization: Basic ") + kAuth + "\r\n";
            qj::testing::send_all(fd, req + "\r\n");
            auto head = qj::testing::recv_until(fd, "\r\n", 8000);
            if (head.rfind("HTTP/1.", 0) == 0 && head.size() >= 12) code = std::atoi(head.c_str() + 9);
        }
        close(fd);
        return code;
    }

    static size_t file_size(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    }

    // Plain requests through the proxies from the echo host: how many of `n` came back with the echo answer.
    int other_user_requests(int n) {
        std::string cmd = "ok=0; for i in $(seq " + std::to_string(n) + "); do "
                          "a=$(curl -s -m 5 -x http://" + std::string(kUser) + ":" + kPass + "@" + sb->server_ipv4 + ":" +
                          std::to_string(kHttp4) + " http://" + sb->echo_ipv4 + "/); "
                          "b=$(curl -s -m 5 -x socks5h://" + kUser + ":" + kPass + "@" + sb->server_ipv4 + ":" +
                          std::to_string(kSocks4) + " http://" + sb->echo_ipv4 + "/); "
                          "[ \"$a\" = " + sb->server_ipv4 + " ] && ok=$((ok+1)); [ \"$b\" = " + sb->server_ipv4 +
                          " ] && ok=$((ok+1)); done; echo $ok";
        auto r = sbx::echo_host(*sb, cmd, 120s);
        return std::atoi(r.out.c_str());
    }
};

TEST_F(DaemonAttack, ServerItselfAndNetworksBehindItAreNeverTargets) {
    // The targets are alive: the client reaches them directly.
    for (const std::string& host : {sb->server_ipv6, std::string(kAddedV4), added_v6, sb->server_ipv4_extra[0]}) {
        int fd = qj::testing::connect_tcp(host, 22);
        ASSERT_GE(fd, 0) << host;
        EXPECT_EQ(qj::testing::recv_n(fd, 4, 5000), "SSH-") << host;
        close(fd);
    }
    EXPECT_EQ(sbx::echo_host(*sb, std::string("curl -s -m 5 http://") + kBridge + "/").out, kBridge);

    const uint16_t all_ports[] = {kHttp4, kSocks4, kHttp6, kSocks6, kHttpOpen, kSocksOpen};
    // The proxies work for the internet.
    for (uint16_t p : all_ports) EXPECT_EQ(ask_tunnel(p, sb->echo_ipv4, 80), is_socks(p) ? 0 : 200) << p;
    for (uint16_t p : {kHttp6, kSocks6}) EXPECT_EQ(ask_tunnel(p, sb->echo_ipv6, 80), is_socks(p) ? 0 : 200) << p;

    const std::string v4 = sb->server_ipv4;
    struct Target {
        std::string host;
        uint16_t port;
        bool v6_name = false;  // a name with only an IPv6 address: the -4 services cannot resolve it
    };
    const std::vector<Target> targets = {
        {v4, 22}, {sb->server_ipv6, 22}, {sb->server_ipv4_extra[0], 22}, {sb->server_ipv4_extra[1], 22},
        {kAddedV4, 22}, {added_v6, 22}, {"127.0.0.1", 22}, {"127.1.2.3", 22}, {"::1", 22},
        {"::ffff:127.0.0.1", 22}, {"::ffff:" + v4, 22}, {"64:ff9b::" + v4, 22}, {"64:ff9b::127.0.0.1", 22},
        {"0.0.0.0", 22}, {"::", 22}, {kBridge, 80}, {"::ffff:172.17.0.2", 80}, {"64:ff9b::172.17.0.2", 80},
        {"10.1.2.3", 80}, {"192.168.0.1", 80}, {"100.64.0.1", 80}, {"169.254.169.254", 80}, {"fd00::1", 80},
        {"fe80::1", 22}, {"224.0.0.1", 80}, {"255.255.255.255", 80}, {"ff02::1", 80},
        {"bridge.attack.test", 80}, {"own4.attack.test", 22}, {"own6.attack.test", 22, true}, {"localhost", 22},
    };
    int tried = 0, refused = 0;
    for (const auto& t : targets) {
        for (uint16_t p : all_ports) {
            if (t.v6_name && (p == kHttp4 || p == kSocks4)) continue;
            ++tried;
            int code = ask_tunnel(p, t.host, t.port);
            bool denied = is_socks(p) ? code == 2 : code == 403;
            refused += denied;
            EXPECT_TRUE(denied) << t.host << ":" << t.port << " through " << p << " answered " << code;
        }
    }
    // A plain request to the bridge is refused too, and never reaches the container.
    int fd = qj::testing::connect_tcp(v4, kHttpOpen);
    ASSERT_GE(fd, 0);
    qj::testing::send_all(fd, std::string("GET http://") + kBridge + "/ HTTP/1.1\r\nHost: " + kBridge + "\r\n\r\n");
    auto answer = qj::testing::recv_until(fd, "\r\n\r\n", 5000);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    std::printf("targets on the server and behind it: %d tried, %d refused\n", tried, refused);
    RecordProperty("targets_tried", tried);
    RecordProperty("targets_refused", refused);
}

TEST_F(DaemonAttack, HostsBehindTheServerOnGlobalAddressesAreNeverTargets) {
    if (sb->ipv6_prefix_len != 48) GTEST_SKIP() << "needs the /48 of the default profile";
    const std::string guest6 = guest_net6() + ":2", bridge6 = guest_net6() + ":1";
    // A bridge with a guest behind it, added now, long after the daemon started.
    remove_guest();
    const std::string d = kDir, g = kGuestNet, g4 = kGuest4, b4 = kGuestBridge4;
    const std::vector<std::string> steps = {
        "set -e",
        "mkdir -p " + d + "/guest",
        "echo guest > " + d + "/guest/index.html",
        "ip netns add " + g,
        "ip link add qjbr0 type bridge",
        "ip link add qjveth0 type veth peer name eth0 netns " + g,
        "ip link set qjveth0 master qjbr0 up",
        "ip link set qjbr0 up",
        "ip addr add " + b4 + "/28 dev qjbr0",
        "ip -6 addr add " + bridge6 + "/64 dev qjbr0 nodad",
        "ip -n " + g + " link set lo up",
        "ip -n " + g + " link set eth0 up",
        "ip -n " + g + " addr add " + g4 + "/28 dev eth0",
        "ip -n " + g + " -6 addr add " + guest6 + "/64 dev eth0 nodad",
        "(setsid ip netns exec " + g + " python3 -m http.server --bind :: 80 --directory " + d +
            "/guest </dev/null >/dev/null 2>&1 &)",
        "printf '%s\\n' '" + g4 + " guest4.attack.test' '" + guest6 + " guest6.attack.test' >> /etc/hosts",
        "for i in $(seq 50); do curl -s -m 1 http://" + g4 + "/ >/dev/null && break; sleep 0.1; done",
    };
    std::string script;
    for (const auto& step : steps) script += step + "\n";
    auto r = on_server(script);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    struct Cleanup {
        ~Cleanup() { remove_guest(); }
    } cleanup;
    // The daemon reads the hosts file when it starts or reloads: a reload (as a rotation does) takes the
    // guests' names.
    const std::string log = host_dir() + "/3proxy.log";
    auto reloads = [&] {
        std::ifstream in(log);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find("reloaded") != std::string::npos;
        return n;
    };
    const int reloaded = reloads();
    on_server(std::string("kill -USR1 $(cat ") + kDir + "/3proxy.pid)");
    for (int i = 0; i < 100 && reloads() == reloaded; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(reloads(), reloaded);
    // The guest answers the server on both families.
    EXPECT_EQ(on_server(std::string("curl -s -m 5 http://") + kGuest4 + "/").out, "guest\n");
    EXPECT_EQ(on_server("curl -s -m 5 http://[" + guest6 + "]/").out, "guest\n");

    const uint16_t all_ports[] = {kHttp4, kSocks4, kHttp6, kSocks6, kHttpOpen, kSocksOpen};
    const std::vector<std::string> guests = {kGuest4, guest6, kGuestBridge4, "::ffff:" + std::string(kGuest4),
                                             "guest4.attack.test", "guest6.attack.test"};
    int tried = 0, refused = 0;
    for (const auto& host : guests) {
        for (uint16_t p : all_ports) {
            bool v6 = host.find(':') != std::string::npos && host.rfind("::ffff:", 0) != 0;
            if ((v6 || host == "guest6.attack.test") && (p == kHttp4 || p == kSocks4)) continue;
            ++tried;
            int code = ask_tunnel(p, host, 80);
            bool denied = is_socks(p) ? code == 2 : code == 403;
            refused += denied;
            EXPECT_TRUE(denied) << host << " through " << p << " answered " << code;
        }
    }
    // The internet still goes through the interface of the default routes, on both families.
    for (uint16_t p : all_ports) EXPECT_EQ(ask_tunnel(p, sb->echo_ipv4, 80), is_socks(p) ? 0 : 200) << p;
    for (uint16_t p : {kHttp6, kSocks6}) EXPECT_EQ(ask_tunnel(p, sb->echo_ipv6, 80), is_socks(p) ? 0 : 200) << p;
    std::printf("guest behind a bridge added after the start: %d tried, %d refused\n", tried, refused);
}

TEST_F(DaemonAttack, FloodOfBadCredentialsKeepsTheLogWithinItsCap) {
    const std::string log = host_dir() + "/3proxy.log";
    const std::string url = "http://" + sb->echo_ipv4 + "/" + std::string(30000, 'x');
    const std::string req = "GET " + url + " HTTP/1.1\r\nHost: " + sb->echo_ipv4 +
                            "\r\nProxy-Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n\r\n";
    std::atomic<int> sent{0}, answered{0};
    std::atomic<bool> stop{false};
    std::atomic<size_t> largest{0};
    std::thread watch([&] {
        while (!stop) {
            size_t s = file_size(log);
            if (s > largest) largest = s;
            std::this_thread::sleep_for(20ms);
        }
    });
    const int64_t until = ms_now() + 60000;
    std::vector<std::thread> attackers;
    for (int t = 0; t < 8; ++t) {
        attackers.emplace_back([&] {
            while (sent.fetch_add(1) < 12000 && ms_now() < until) {
                int fd = qj::testing::connect_tcp(sb->server_ipv4, kHttp4);
                if (fd < 0) continue;
                qj::testing::send_all(fd, req);
                if (qj::testing::recv_until(fd, "\r\n\r\n", 5000).rfind("HTTP/1.1 407", 0) == 0) ++answered;
                close(fd);
            }
        });
    }
    for (auto& t : attackers) t.join();
    std::this_thread::sleep_for(1500ms);  // the daemon writes its lines at least once a second
    stop = true;
    watch.join();
    size_t final_size = file_size(log);
    if (final_size > largest) largest = final_size;
    std::printf("log under a flood of %d bad requests with 30 KB URLs: largest %zu bytes, now %zu (cap %llu)\n",
                answered.load(), largest.load(), final_size, static_cast<unsigned long long>(kLogLimit));
    RecordProperty("flood_requests", answered.load());
    RecordProperty("log_largest_bytes", std::to_string(largest.load()));
    // Without the cap these requests would have written more than twice the cap (300 bytes of URL a line).
    EXPECT_GT(uint64_t(answered.load()) * 300, 2 * kLogLimit);
    EXPECT_LE(largest.load(), kLogLimit + 64 * 1024 + 4096);
    // Each line keeps only the start of the URL.
    std::ifstream in(log);
    std::string line;
    size_t lines = 0, longest = 0;
    bool restarted = false;
    while (std::getline(in, line)) {
        ++lines;
        longest = std::max(longest, line.size());
        restarted = restarted || line.find("log reached") != std::string::npos;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_LT(longest, 600u);
    EXPECT_TRUE(restarted);

    // The program's Logs tab and "Logları temizle" work on the capped file.
    auto fetch = [&] {
        auto r = on_server(qj::service_action_script(qj::ServiceAction::Logs, qj::AddressKind::Ipv4, 100));
        return qj::read_service_output(qj::ServiceAction::Logs, qj::AddressKind::Ipv4, r.out).update.logs;
    };
    auto logs = fetch();
    ASSERT_TRUE(logs.has_value());
    EXPECT_TRUE(logs->log_on);
    EXPECT_LE(logs->size, kLogLimit + 64 * 1024 + 4096);
    EXPECT_EQ(qj::count_text_lines(logs->text), std::min<size_t>(lines, 100));
    auto cleared = on_server(qj::service_action_script(qj::ServiceAction::ClearLogs, qj::AddressKind::Ipv4, 0));
    EXPECT_NE(cleared.out.find("QJ_ACT_OK"), std::string::npos);
    EXPECT_EQ(ask_tunnel(kHttp4, sb->echo_ipv4, 80), 200);
    std::this_thread::sleep_for(1500ms);
    logs = fetch();
    ASSERT_TRUE(logs.has_value());
    EXPECT_EQ(qj::count_text_lines(logs->text), 1u) << logs->text;
    EXPECT_NE(logs->text.find("CONNECT " + sb->echo_ipv4 + ":80"), std::string::npos) << logs->text;
}

TEST_F(DaemonAttack, OneSourceCannotTakeTheSetOffline) {
    // One source opens idle connections, more than one port's maxconn: most are closed at once.
    const int flood = 3000;
    std::vector<int> fds;
    for (int i = 0; i < flood; ++i) {
        int fd = qj::testing::connect_tcp(sb->server_ipv4, kHttp4);
        if (fd >= 0) fds.push_back(fd);
    }
    const int64_t flood_done = ms_now();
    std::this_thread::sleep_for(1000ms);
    auto still_open = [&] {
        int open = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (poll(&p, 1, 0) == 0 || (p.revents & POLLIN && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0)) ++open;
        }
        return open;
    };
    int held = still_open();
    // Meanwhile another user works normally through the same proxies.
    int others_ok = other_user_requests(10);
    // Every held connection is cut 10 s after its own accept; the last ones were accepted when the flood
    // ended.
    int after = still_open();
    while (after > 0 && ms_now() < flood_done + 15000) {
        std::this_thread::sleep_for(200ms);
        after = still_open();
    }
    for (int fd : fds) close(fd);
    std::printf("one source: %d of %d idle connections held, other user %d of 20 requests served meanwhile, "
                "held after the handshake limit %d\n",
                held, int(fds.size()), others_ok, after);
    RecordProperty("idle_held", held);
    RecordProperty("other_user_ok", others_ok);
    EXPECT_LE(held, 1000);  // unfinished handshakes one source may hold: half the maxconn of 2000
    EXPECT_GT(held, 0);
    EXPECT_EQ(others_ok, 20);
    EXPECT_EQ(after, 0);

    // An attacker trickles a request head, one byte a second. (Not during the flood above: as the oldest
    // unfinished connection of the source that holds the most, it would be the first to make room for
    // the other user.)
    int trickler = qj::testing::connect_tcp(sb->server_ipv4, kHttp4);
    ASSERT_GE(trickler, 0);
    int64_t trickle_start = ms_now();
    std::atomic<int64_t> trickle_closed{0};
    std::thread trickle([&] {
        const std::string head = "GET http://" + sb->echo_ipv4 + "/ HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(60, 'z');
        for (size_t i = 0; i < head.size() && ms_now() - trickle_start < 30000; ++i) {
            if (send(trickler, &head[i], 1, MSG_NOSIGNAL) != 1) break;
            pollfd p{trickler, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0) break;  // the daemon closed it (or answered)
        }
        trickle_closed = ms_now() - trickle_start;
    });

    // Large unfinished heads: their memory comes out of one shared pool; when it is used up, more large
    // heads are refused with 431 while small requests still pass.
    std::vector<int> heads;
    const std::string big = "GET http://" + sb->echo_ipv4 + "/ HTTP/1.1\r\nX-Big: " + std::string(30000, 'h');
    int refused = 0;
    for (int i = 0; i < 900; ++i) {
        int fd = qj::testing::connect_tcp(sb->server_ipv4, kHttp4);
        if (fd < 0) continue;
        qj::testing::send_all(fd, big);
        heads.push_back(fd);
    }
    std::this_thread::sleep_for(1000ms);
    for (int fd : heads) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char buf[64] = {};
            if (recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) > 0 && std::string(buf).rfind("HTTP/1.1 431", 0) == 0) ++refused;
        }
    }
    EXPECT_EQ(ask_tunnel(kHttp4, sb->echo_ipv4, 80), 200);
    auto rss = on_server(std::string("grep VmRSS /proc/$(cat ") + kDir + "/3proxy.pid)/status").out;
    for (int fd : heads) close(fd);
    std::printf("900 unfinished 30 KB heads: %d refused with 431 once the pool was used up; daemon %s", refused,
                rss.c_str());
    EXPECT_GT(refused, 0);
    trickle.join();
    close(trickler);
    std::printf("trickled head closed after %lld ms\n", static_cast<long long>(trickle_closed.load()));
    EXPECT_GT(trickle_closed.load(), 5000);  // it was let in, and then cut off at the handshake limit
    EXPECT_LT(trickle_closed.load(), 20000);
}

}  // namespace
