// Protocol conformance from outside: real curl and raw sockets against the daemon on loopback addresses.
#include "daemon/harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <sys/socket.h>

using namespace qj::testing;

namespace {

struct Proxies {
    FakeDns dns;
    TempDir dir;
    Daemon d;
    uint16_t http = 0, socks = 0;
    std::string listen = "127.0.0.1";

    // `head` holds the directives before the two services; the services get `service_opts`.
    void start(const std::string& head, const std::string& service_opts = "") {
        std::vector<uint16_t> ports;
        ASSERT_TRUE(start_on_free_ports(d, dir.file("3proxy.cfg"), 2, [&](const std::vector<uint16_t>& p) {
            return dns.nserver() + head + "proxy -p" + std::to_string(p[0]) + " -i" + listen + " " + service_opts + "\n" +
                   "socks -p" + std::to_string(p[1]) + " -i" + listen + " " + service_opts + "\n";
        }, ports, listen)) << d.err();
        http = ports[0];
        socks = ports[1];
    }
    std::string http_proxy(const std::string& cred = "") const {
        return "http://" + (cred.empty() ? "" : cred + "@") + listen + ":" + std::to_string(http);
    }
    std::string socks_proxy(const std::string& cred = "") const {
        return "socks5h://" + (cred.empty() ? "" : cred + "@") + listen + ":" + std::to_string(socks);
    }
};

}  // namespace

TEST(DaemonConformance, OpenProxyServesHttpConnectAndSocks) {
    Origin origin("127.0.2.1");
    Proxies p;
    p.start("auth none\n");
    auto plain = curl(p.http_proxy(), origin.url());
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, "127.0.0.1");
    auto tunnel = curl(p.http_proxy(), origin.url(), {"-p"});
    EXPECT_EQ(tunnel.code, 0) << tunnel.err;
    EXPECT_EQ(tunnel.out, "127.0.0.1");
    auto socks = curl(p.socks_proxy(), origin.url());
    EXPECT_EQ(socks.code, 0) << socks.err;
    EXPECT_EQ(socks.out, "127.0.0.1");
}

TEST(DaemonConformance, StrongAuthAcceptsOnlyRightCredentials) {
    Origin origin("127.0.2.1");
    Proxies p;
    p.start("auth strong\nusers alice:CL:s3cret bob:CL:other:pw\nallow alice,bob\n");
    struct Case {
        std::string cred;
        bool ok;
    } cases[] = {
        {"", false}, {"alice:wrong", false}, {"mallory:s3cret", false}, {"alice:S3cret", false},
        {"alice:s3cret", true}, {"bob:other%3Apw", true}, {"alice:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cred);
        EXPECT_EQ(curl_code(p.http_proxy(c.cred), origin.url()), c.ok ? "200" : "407");
        // CONNECT: curl reports the proxy's 407 as a failure of the tunnel
        auto t = curl(p.http_proxy(c.cred), origin.url(), {"-p"});
        if (c.ok) {
            EXPECT_EQ(t.code, 0) << t.err;
            EXPECT_EQ(t.out, "127.0.0.1");
        } else {
            EXPECT_NE(t.code, 0);
            EXPECT_NE(t.err.find("407"), std::string::npos) << t.err;
        }
        auto s = curl(p.socks_proxy(c.cred), origin.url());
        if (c.ok) {
            EXPECT_EQ(s.code, 0) << s.err;
            EXPECT_EQ(s.out, "127.0.0.1");
        } else {
            EXPECT_NE(s.code, 0);
        }
    }
    EXPECT_EQ(origin.accepted(), 6);  // only the six allowed requests ever reached the origin
}

TEST(DaemonConformance, ProxyAuthenticateOn407) {
    Proxies p;
    p.start("auth strong\nusers alice:CL:pw\n");
    int fd = connect_tcp("127.0.0.1", p.http);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET http://127.0.2.1/ HTTP/1.1\r\nHost: 127.0.2.1\r\n\r\n");
    auto resp = recv_until(fd, "\r\n\r\n");
    close(fd);
    EXPECT_EQ(resp.rfind("HTTP/1.1 407 ", 0), 0u) << resp;
    EXPECT_NE(resp.find("Proxy-Authenticate: Basic realm="), std::string::npos) << resp;
}

TEST(DaemonConformance, SocksWithoutOfferedPasswordMethodIsRefused) {
    Proxies p;
    p.start("auth strong\nusers alice:CL:pw\n");
    int fd = connect_tcp("127.0.0.1", p.socks);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(socks5_connect(fd, "127.0.2.1", 80), 0x100);
    close(fd);
    fd = connect_tcp("127.0.0.1", p.socks);
    EXPECT_EQ(socks5_connect(fd, "127.0.2.1", 80, "alice", "bad"), 0x101);
    close(fd);
}

TEST(DaemonConformance, WhitelistLetsOnlyListedSources) {
    Origin origin("127.0.2.1");
    Proxies p;
    p.start("auth iponly\nallow * 127.0.0.1,127.0.7.0/24\n");
    struct Case {
        const char* source;
        bool ok;
    } cases[] = {{"127.0.0.1", true}, {"127.0.7.9", true}, {"127.0.0.9", false}, {"127.0.8.1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::vector<std::string> iface = {"--interface", c.source};
        EXPECT_EQ(curl_code(p.http_proxy(), origin.url(), iface), c.ok ? "200" : "403");
        auto s = curl(p.socks_proxy(), origin.url(), iface);
        EXPECT_EQ(s.code == 0, c.ok) << s.err;
        int fd = connect_tcp("127.0.0.1", p.socks, c.source);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socks5_connect(fd, "127.0.2.1", origin.port()), c.ok ? 0 : 2);
        close(fd);
    }
}

// The whitelist set as the IPv6 installer writes it: a fresh rule list, the local targets denied, then the
// listed sources (IPv4 and IPv6 mixed) allowed, services listening on the IPv4 entry address with an IPv4
// and an IPv6 exit and IPv6 preferred. A listed client must get through to IPv6 and IPv4 targets and every
// other source must be refused, before anything reaches a target. (The origins are on loopback, so the
// loopback entries of the installer's deny list are left out here; the entry address stands in for the
// server's own address.)
TEST(DaemonConformance, InstallerWhitelistSetLetsListedClientsThroughOnly) {
    Origin v6("::1");
    Origin v4("127.0.2.1");
    Proxies p;
    p.start("auth iponly\nflush\n"
            "deny * * 0.0.0.0/8,169.254.0.0/16,::/128,fe80::/10,127.0.0.1/32,2001:db8:100:7::/64\n"
            "allow * 127.0.0.5,2001:db8:1::1\n",
            "-64 -e127.0.0.1 -e::1");
    const std::string url6 = "http://[::1]:" + std::to_string(v6.port()) + "/";
    const std::vector<std::string> listed = {"--interface", "127.0.0.5"};
    auto r = curl(p.http_proxy(), url6, listed);
    EXPECT_EQ(r.out, "::1") << r.err;
    r = curl(p.http_proxy(), url6, {"--interface", "127.0.0.5", "-p"});
    EXPECT_EQ(r.out, "::1") << r.err;
    r = curl(p.socks_proxy(), url6, listed);
    EXPECT_EQ(r.out, "::1") << r.err;
    r = curl(p.http_proxy(), v4.url(), listed);
    EXPECT_EQ(r.out, "127.0.0.1") << r.err;
    int fd = connect_tcp("127.0.0.1", p.socks, "127.0.0.5");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(socks5_connect(fd, "::1", v6.port()), 0);
    EXPECT_EQ(recv_until(fd, "\n"), "::1\n");
    close(fd);
    int reached6 = v6.accepted(), reached4 = v4.accepted();
    ASSERT_EQ(reached6, 4);
    ASSERT_EQ(reached4, 1);

    // The server's own address stays out of reach for the listed client, in any spelling.
    Origin own("127.0.0.1");
    EXPECT_EQ(curl_code(p.http_proxy(), own.url(), listed), "403");
    for (std::string host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        fd = connect_tcp("127.0.0.1", p.socks, "127.0.0.5");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socks5_connect(fd, host, own.port()), 2) << host;
        close(fd);
    }
    EXPECT_EQ(own.accepted(), 0);

    // Sources that are not listed: refused whatever the target.
    for (std::string source : {"127.0.0.6", "127.0.0.1"}) {
        SCOPED_TRACE(source);
        const std::vector<std::string> other = {"--interface", source};
        EXPECT_EQ(curl_code(p.http_proxy(), url6, other), "403");
        EXPECT_EQ(curl_code(p.http_proxy(), v4.url(), other), "403");
        EXPECT_NE(curl(p.socks_proxy(), url6, other).code, 0);
        fd = connect_tcp("127.0.0.1", p.socks, source);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socks5_connect(fd, "::1", v6.port()), 2);
        close(fd);
    }
    EXPECT_EQ(v6.accepted(), reached6);
    EXPECT_EQ(v4.accepted(), reached4);
}

TEST(DaemonConformance, LoopbackAndLinkLocalTargetsAreDenied) {
    Origin allowed("127.0.2.1");
    Origin local("127.0.0.1");
    Proxies p;
    p.start("auth none\ndeny * * 127.0.0.0/24,::1,169.254.0.0/16,fe80::/10\nallow *\n");
    EXPECT_EQ(curl_code(p.http_proxy(), allowed.url()), "200");
    EXPECT_EQ(curl_code(p.http_proxy(), local.url()), "403");
    EXPECT_EQ(curl_code(p.http_proxy(), "http://localhost:" + std::to_string(local.port()) + "/"), "403");
    auto t = curl(p.http_proxy(), local.url(), {"-p"});
    EXPECT_NE(t.code, 0);
    EXPECT_NE(curl(p.socks_proxy(), local.url()).code, 0);
    EXPECT_NE(curl(p.socks_proxy(), "http://localhost:" + std::to_string(local.port()) + "/").code, 0);
    // the same target in other spellings
    for (std::string host : {"127.0.0.1", "::ffff:127.0.0.1", "localhost", "LOCALHOST", "0.0.0.0", "::"}) {
        int fd = connect_tcp("127.0.0.1", p.socks);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socks5_connect(fd, host, local.port()), 2) << host;
        close(fd);
    }
    EXPECT_EQ(local.accepted(), 0);
}

TEST(DaemonConformance, SocksCommandsAndAddressTypes) {
    Proxies p;
    p.start("auth none\n");
    struct Case {
        std::string request;
        int reply;
    } cases[] = {
        {std::string("\x05\x02\x00\x01\x7f\x00\x02\x01\x00\x50", 10), 7},  // BIND
        {std::string("\x05\x03\x00\x01\x7f\x00\x02\x01\x00\x50", 10), 7},  // UDP ASSOCIATE
        {std::string("\x05\x09\x00\x01\x7f\x00\x02\x01\x00\x50", 10), 7},  // unknown command
        {std::string("\x05\x01\x00\x07\x7f\x00\x02\x01\x00\x50", 10), 8},  // unknown address type
    };
    for (const auto& c : cases) {
        int fd = connect_tcp("127.0.0.1", p.socks);
        ASSERT_GE(fd, 0);
        send_all(fd, std::string("\x05\x01\x00", 3));
        ASSERT_EQ(recv_n(fd, 2), std::string("\x05\x00", 2));
        send_all(fd, c.request);
        auto r = recv_n(fd, 2);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(int(uint8_t(r[1])), c.reply);
        close(fd);
    }
}

TEST(DaemonConformance, SocksToIpv6AndDomainTargets) {
    Origin v6("::1");
    Origin v4("127.0.2.1");
    Proxies p;
    p.dns.add("both.test", "127.0.2.1");
    p.dns.add("both.test", "::1");
    p.dns.add("four.test", "127.0.2.1");
    p.start("auth none\n", "-64");
    for (std::string host : {"::1", "both.test"}) {
        int fd = connect_tcp("127.0.0.1", p.socks);
        ASSERT_EQ(socks5_connect(fd, host, v6.port()), 0) << host;
        EXPECT_EQ(recv_until(fd, "\n"), "::1\n");
        send_all(fd, "ping");
        EXPECT_EQ(recv_n(fd, 4), "ping");
        close(fd);
    }
    int fd = connect_tcp("127.0.0.1", p.socks);
    ASSERT_EQ(socks5_connect(fd, "127.0.2.1", v4.port()), 0);
    EXPECT_EQ(recv_until(fd, "\n"), "127.0.0.1\n");
    close(fd);
    // a name with only an IPv4 address still works when IPv6 is preferred
    fd = connect_tcp("127.0.0.1", p.socks);
    ASSERT_EQ(socks5_connect(fd, "four.test", v4.port()), 0);
    EXPECT_EQ(recv_until(fd, "\n"), "127.0.0.1\n");
    close(fd);
    fd = connect_tcp("127.0.0.1", p.socks);
    EXPECT_EQ(socks5_connect(fd, "no-such-name.test", 80), 4);
    close(fd);
    EXPECT_GE(p.dns.queries(), 4);
    // HTTP through our own resolver too
    auto r = curl(p.http_proxy(), "http://four.test:" + std::to_string(v4.port()) + "/");
    EXPECT_EQ(r.out, "127.0.0.1") << r.err;
    EXPECT_EQ(curl_code(p.http_proxy(), "http://no-such-name.test/"), "502");
}

TEST(DaemonConformance, TruncatedAnswerIsAskedAgainOverTcp) {
    Origin v4("127.0.2.1");
    Proxies p;
    // The datagram carries only the first address, which no proxy ever connects to; the whole answer
    // over TCP has the one that works.
    p.dns.add("big.test", "10.1.2.3");
    p.dns.add("big.test", "127.0.2.1");
    p.dns.truncate(true);
    p.start("auth none\n");
    int fd = connect_tcp("127.0.0.1", p.socks);
    ASSERT_EQ(socks5_connect(fd, "big.test", v4.port()), 0);
    EXPECT_EQ(recv_until(fd, "\n"), "127.0.0.1\n");
    close(fd);
    EXPECT_EQ(p.dns.tcp_queries(), 1);
    auto r = curl(p.http_proxy(), "http://big.test:" + std::to_string(v4.port()) + "/");
    EXPECT_EQ(r.out, "127.0.0.1") << r.err;
    EXPECT_EQ(curl_code(p.http_proxy(), "http://no-such-name.test/"), "502");
    EXPECT_EQ(p.dns.tcp_queries(), 2);
}

TEST(DaemonConformance, NamesResolvingToDeniedAddressesAreDenied) {
    Origin local("127.0.0.1");
    Proxies p;
    p.dns.add("sneaky.test", "127.0.0.1");
    p.dns.add("sneaky6.test", "::1");
    p.start("auth none\ndeny * * 127.0.0.0/8,::1\nallow *\n", "-46");
    for (std::string host : {"sneaky.test", "sneaky6.test"}) {
        int fd = connect_tcp("127.0.0.1", p.socks);
        EXPECT_EQ(socks5_connect(fd, host, local.port()), 2) << host;
        close(fd);
        EXPECT_EQ(curl_code(p.http_proxy(), "http://" + host + ":" + std::to_string(local.port()) + "/"), "403");
    }
    EXPECT_EQ(local.accepted(), 0);
}

TEST(DaemonConformance, ExitAddressPerService) {
    Origin origin("127.0.2.1");
    FakeDns dns;
    TempDir dir;
    Daemon d;
    const std::vector<std::string> exits = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<uint16_t> ports;
    ASSERT_TRUE(start_on_free_ports(d, dir.file("c.cfg"), 2 * exits.size(), [&](const std::vector<uint16_t>& p) {
        std::string cfg = dns.nserver() + "auth none\n";
        for (size_t i = 0; i < exits.size(); ++i) {
            cfg += "socks -p" + std::to_string(p[2 * i]) + " -i127.0.0.1 -e" + exits[i] + " -e::1\n";
            cfg += "proxy -p" + std::to_string(p[2 * i + 1]) + " -i127.0.0.1 -e" + exits[i] + "\n";
        }
        return cfg;
    }, ports)) << d.err();
    std::vector<std::pair<uint16_t, std::string>> services;
    for (size_t i = 0; i < ports.size(); ++i) services.emplace_back(ports[i], exits[i / 2]);
    for (size_t i = 0; i < services.size(); ++i) {
        auto [port, exit] = services[i];
        ASSERT_TRUE(wait_listening("127.0.0.1", port));
        std::string proxy = (i % 2 == 0 ? "socks5h://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
        auto r = curl(proxy, origin.url());
        EXPECT_EQ(r.out, exit) << r.err;
    }
    // IPv6 targets leave from the IPv6 exit address
    Origin v6("::1");
    int fd = connect_tcp("127.0.0.1", services[0].first);
    ASSERT_EQ(socks5_connect(fd, "::1", v6.port()), 0);
    EXPECT_EQ(recv_until(fd, "\n"), "::1\n");
    close(fd);
}

TEST(DaemonConformance, HttpKeepAliveAndBodies) {
    Origin origin("127.0.2.1");
    Proxies p;
    p.start("auth none\n");
    int fd = connect_tcp("127.0.0.1", p.http);
    ASSERT_GE(fd, 0);
    std::string req = "GET " + origin.url() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        send_all(fd, req);
        auto resp = recv_until(fd, "127.0.0.1");
        EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << i << resp;
    }
    // two requests in one write (pipelined) are both answered, in order
    send_all(fd, req + req);
    auto both = recv_until(fd, "127.0.0.1HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n127.0.0.1");
    EXPECT_NE(both.find("127.0.0.1HTTP/1.1"), std::string::npos) << both;
    close(fd);
    EXPECT_EQ(origin.accepted(), 1);  // one upstream connection served all five

    // a POST body reaches the origin (which ignores it) and the connection stays usable
    auto post = curl(p.http_proxy(), origin.url(), {"--data-binary", "hello=world"});
    EXPECT_EQ(post.code, 0) << post.err;
    EXPECT_EQ(post.out, "127.0.0.1");
}

TEST(DaemonConformance, MalformedRequestsGet400) {
    Proxies p;
    p.start("auth none\n");
    for (std::string bad : {"GET /relative HTTP/1.1\r\n\r\n", "GARBAGE\r\n\r\n", "GET http://a:99999/ HTTP/1.1\r\n\r\n",
                            "POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
        int fd = connect_tcp("127.0.0.1", p.http);
        send_all(fd, bad);
        auto resp = recv_until(fd, "\r\n\r\n");
        EXPECT_EQ(resp.rfind("HTTP/1.1 400 ", 0), 0u) << bad << resp;
        close(fd);
    }
    int fd = connect_tcp("127.0.0.1", p.http);
    send_all(fd, "GET http://a/ HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n\r\n");
    EXPECT_EQ(recv_until(fd, "\r\n\r\n").rfind("HTTP/1.1 431 ", 0), 0u);
    close(fd);
}

TEST(DaemonConformance, LargeUploadThenHalfCloseReachesTheFarSide) {
    // Many megabytes in one go and then the client's end of sending: the tunnel must pass the end on,
    // so the echo server finishes and the client sees every byte and then the close.
    Origin origin("127.0.2.1");
    Proxies p;
    p.start("auth none\n");
    for (int round = 0; round < 3; ++round) {
        int fd = connect_tcp("127.0.0.1", p.socks);
        ASSERT_EQ(socks5_connect(fd, "127.0.2.1", origin.port()), 0);
        ASSERT_EQ(recv_until(fd, "\n"), "127.0.0.1\n");
        const size_t size = 8u << 20;
        std::string data(size, 'a');
        for (size_t i = 0; i < size; i += 4096) data[i] = char('a' + (i / 4096 + round) % 26);
        std::thread writer([&] {
            send_all(fd, data);
            shutdown(fd, SHUT_WR);
        });
        auto back = recv_n(fd, size + 1, 20000);
        writer.join();
        EXPECT_EQ(back.size(), size) << round;
        EXPECT_TRUE(back == data) << round;
        close(fd);
    }
}

// Many tunnels at once, each carrying enough to move on to a relay thread: every byte arrives, each
// tunnel's log line holds its own byte counts (handshake and replies included, as before the tunnel), and
// a tunnel that goes quiet ends after the idle limit with a time-out.
TEST(DaemonConformance, ConcurrentTunnelsCountTheirBytesAndIdleOnesEnd) {
    Origin origin("127.0.2.1");
    Proxies p;
    TempDir logs;
    std::string log = logs.file("3proxy.log");
    p.start("log " + log + "\nlogformat \"G%N %E %I %O\"\ntimeouts 1 5 30 60 180 2 15 60\nauth none\n");
    int idle = connect_tcp("127.0.0.1", p.socks);
    ASSERT_EQ(socks5_connect(idle, "127.0.2.1", origin.port()), 0);
    ASSERT_EQ(recv_until(idle, "\n"), "127.0.0.1\n");
    const std::string burst(3u << 19, 'i');
    std::thread burst_writer([&] { send_all(idle, burst); });
    EXPECT_EQ(recv_n(idle, burst.size(), 20000).size(), burst.size());
    burst_writer.join();

    const int per_kind = 12;
    std::vector<std::thread> clients;
    std::vector<std::string> results(2 * per_kind);
    const std::string connect_head = "CONNECT 127.0.2.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n";
    for (int k = 0; k < 2 * per_kind; ++k)
        clients.emplace_back([&, k] {
            bool socks = k < per_kind;
            int fd = connect_tcp("127.0.0.1", socks ? p.socks : p.http);
            if (fd < 0) return;
            if (socks ? socks5_connect(fd, "127.0.2.1", origin.port()) != 0
                      : (!send_all(fd, connect_head) || recv_until(fd, "\r\n\r\n").find(" 200 ") == std::string::npos)) {
                close(fd);
                return;
            }
            std::string data(size_t((1 << 20) + 100000 + 7919 * k), char('a' + k));
            std::string got = recv_until(fd, "\n");
            std::thread writer([&] { send_all(fd, data); });
            got += recv_n(fd, data.size(), 20000);
            writer.join();
            results[size_t(k)] = got == "127.0.0.1\n" + data ? "ok" : "bad";
            close(fd);
        });
    for (auto& t : clients) t.join();
    for (int k = 0; k < 2 * per_kind; ++k) EXPECT_EQ(results[size_t(k)], "ok") << k;

    // the idle tunnel: closed by the daemon after about two seconds without traffic
    EXPECT_EQ(recv_n(idle, 1, 8000), "");
    close(idle);

    // one line per tunnel: "SOCKS5 00000 IN OUT" / "PROXY 00000 IN OUT"
    std::map<uint64_t, std::string> by_in;
    for (int i = 0; i < 100 && by_in.size() < size_t(2 * per_kind + 1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        by_in.clear();
        std::istringstream lines(read_text(log));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string kind, err;
            uint64_t in = 0, out = 0;
            if (w >> kind >> err >> in >> out) by_in[in] = kind + " " + err + " " + std::to_string(out);
        }
    }
    // SOCKS: greeting (3) and request (10) in; method (2) and reply (10) out. HTTP: the 39-byte "200" out.
    for (int k = 0; k < 2 * per_kind; ++k) {
        bool socks = k < per_kind;
        uint64_t n = uint64_t((1 << 20) + 100000 + 7919 * k);
        uint64_t in = socks ? 13 + n : n;
        uint64_t out = (socks ? 12 : 39) + 10 + n;
        EXPECT_EQ(by_in[in], std::string(socks ? "SOCKS5" : "PROXY") + " 00000 " + std::to_string(out)) << k;
    }
    EXPECT_EQ(by_in[13 + burst.size()], "SOCKS5 00013 " + std::to_string(22 + burst.size()));
}
