// The daemon's own safety rules, below any configuration: which target addresses are never connected
// to, how connections are admitted per source, and how much of a client's text reaches the log.
#include "addrpolicy.hpp"
#include "limits.hpp"
#include "logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>

using namespace qjd;

namespace {
IpAddr ip(const char* text) {
    auto a = parse_ip(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a ? *a : IpAddr{};
}
}  // namespace

TEST(DaemonTargetPolicy, ClassifiesSpecialRangesInEveryForm) {
    struct Case {
        const char* addr;
        TargetClass cls;
    };
    const Case cases[] = {
        // IPv4, at both ends of each range and just outside it
        {"0.0.0.0", TargetClass::Unspecified},      {"0.255.255.255", TargetClass::Unspecified},
        {"1.0.0.0", TargetClass::Public},           {"9.255.255.255", TargetClass::Public},
        {"10.0.0.0", TargetClass::Private},         {"10.255.255.255", TargetClass::Private},
        {"11.0.0.0", TargetClass::Public},          {"100.63.255.255", TargetClass::Public},
        {"100.64.0.0", TargetClass::Shared},        {"100.127.255.255", TargetClass::Shared},
        {"100.128.0.0", TargetClass::Public},       {"126.255.255.255", TargetClass::Public},
        {"127.0.0.1", TargetClass::Loopback},       {"127.255.255.254", TargetClass::Loopback},
        {"128.0.0.0", TargetClass::Public},         {"169.253.255.255", TargetClass::Public},
        {"169.254.169.254", TargetClass::LinkLocal},{"169.255.0.0", TargetClass::Public},
        {"172.15.255.255", TargetClass::Public},    {"172.16.0.0", TargetClass::Private},
        {"172.17.0.2", TargetClass::Private},       {"172.31.255.255", TargetClass::Private},
        {"172.32.0.0", TargetClass::Public},        {"192.167.255.255", TargetClass::Public},
        {"192.168.0.1", TargetClass::Private},      {"192.169.0.0", TargetClass::Public},
        {"198.18.0.2", TargetClass::Public},        {"198.51.100.80", TargetClass::Public},
        {"223.255.255.255", TargetClass::Public},   {"224.0.0.1", TargetClass::Multicast},
        {"239.255.255.255", TargetClass::Multicast},{"240.0.0.1", TargetClass::Reserved},
        {"255.255.255.255", TargetClass::Reserved},
        // IPv6
        {"::", TargetClass::Unspecified},           {"::1", TargetClass::Loopback},
        {"::2", TargetClass::Reserved},             {"::7f00:1", TargetClass::Reserved},
        {"fc00::1", TargetClass::Private},          {"fd51:c::2", TargetClass::Private},
        {"fdff:ffff::1", TargetClass::Private},     {"fe00::1", TargetClass::Public},
        {"fe80::1", TargetClass::LinkLocal},        {"febf:ffff::1", TargetClass::LinkLocal},
        {"fec0::1", TargetClass::Private},          {"ff02::1", TargetClass::Multicast},
        {"ff0e::1", TargetClass::Multicast},        {"2001:db8:100::2", TargetClass::Public},
        {"2606:4700:4700::1111", TargetClass::Public},
        // IPv4-mapped: folded to IPv4 when parsed, and classified by the IPv4 inside when not
        {"::ffff:127.0.0.1", TargetClass::Loopback},{"::ffff:10.1.2.3", TargetClass::Private},
        {"::ffff:8.8.8.8", TargetClass::Public},
        // NAT64 (64:ff9b::/96): the IPv4 address inside decides
        {"64:ff9b::127.0.0.1", TargetClass::Loopback},   {"64:ff9b::a00:1", TargetClass::Private},
        {"64:ff9b::172.17.0.2", TargetClass::Private},   {"64:ff9b::192.168.1.1", TargetClass::Private},
        {"64:ff9b::100.64.0.1", TargetClass::Shared},    {"64:ff9b::169.254.169.254", TargetClass::LinkLocal},
        {"64:ff9b::0.0.0.0", TargetClass::Unspecified},  {"64:ff9b::224.0.0.1", TargetClass::Multicast},
        {"64:ff9b::8.8.8.8", TargetClass::Public},       {"64:ff9b:0:1::8.8.8.8", TargetClass::Public},
        {"64:ff9b:1::8.8.8.8", TargetClass::Reserved},
    };
    for (const auto& c : cases) {
        auto got = classify_target(ip(c.addr));
        EXPECT_EQ(target_class_name(got), target_class_name(c.cls)) << c.addr;
    }
    // A mapped address that was not folded (as a resolver might hand it over) is classified the same.
    IpAddr raw;
    raw.v6 = true;
    raw.b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(classify_target(raw), TargetClass::Loopback);
    EXPECT_EQ(format_ip(*embedded_ipv4(raw)), "127.0.0.1");
    EXPECT_FALSE(embedded_ipv4(ip("2001:db8::1")).has_value());
}

TEST(DaemonTargetPolicy, ExemptionsCoverOnlyTheirPrefixes) {
    set_exempt_targets({*parse_prefix("127.0.0.0/8"), *parse_prefix("::1")});
    EXPECT_TRUE(is_exempt_target(ip("127.0.2.1")));
    EXPECT_TRUE(is_exempt_target(ip("::1")));
    EXPECT_TRUE(is_exempt_target(ip("::ffff:127.0.0.1")));  // folded when parsed
    EXPECT_FALSE(is_exempt_target(ip("10.0.0.1")));
    EXPECT_FALSE(is_exempt_target(ip("::2")));
    set_exempt_targets({});
    EXPECT_FALSE(is_exempt_target(ip("127.0.0.1")));
}

namespace {
// Connections as admission sees them, on one port, at the time `now` (ms).
struct Clients {
    ConnLimits limits;
    PortUse port;
    uint32_t maxconn = 2000;
    std::deque<Admitted> conns;
    size_t listeners = 0;
    int64_t now = 1000000;

    ConnLimits::Decision ask(const char* source) { return limits.admit(ip(source), listeners, port, maxconn, now); }
    // Lets connections of `source` in while they are admitted at once; returns how many came in.
    size_t fill(const char* source, size_t most) {
        size_t n = 0;
        while (n < most && ask(source).verdict == ConnLimits::Verdict::Admit) {
            enter(source);
            ++n;
        }
        return n;
    }
    Admitted& enter(const char* source) {
        Admitted& p = conns.emplace_back();
        limits.enter(p, ip(source), port);
        return p;
    }
    void close(Admitted& p) { limits.release(p); }
    // Makes room as the server does, then lets the connection in; false when it is refused.
    bool come_in(const char* source) {
        for (int round = 0; round < 3; ++round) {
            auto d = ask(source);
            if (d.verdict == ConnLimits::Verdict::Refuse) return false;
            if (d.verdict == ConnLimits::Verdict::Admit) {
                enter(source);
                return true;
            }
            close(*d.victim);
        }
        return false;
    }
    uint32_t unfinished_of(const char* source) const {
        uint32_t n = 0;
        for (const Admitted& p : conns) n += p.unfinished() && p.key == source_key(ip(source));
        return n;
    }
};
}  // namespace

TEST(DaemonAdmission, OneSourceCannotTakeTheWholeBudget) {
    // 20,000 files and 1,000 listening sockets: the budget of this machine's processes
    auto f = admission_figures(20000, 1000);
    EXPECT_EQ(f.connections, (20000u - 1000 - 256) / 2);
    EXPECT_LT(f.per_source, f.connections);
    EXPECT_LE(f.source_handshakes, f.handshakes);
    EXPECT_EQ(f.source_handshakes, kMaxSourceHandshakes);

    Clients c;
    c.limits.set_file_limit(20000);
    c.listeners = 1000;
    c.maxconn = 1000000;
    // Unfinished connections of one source stop at their limit, another source still gets in.
    EXPECT_EQ(c.fill("198.51.100.2", 5000), f.source_handshakes);
    EXPECT_EQ(c.ask("198.51.100.2").verdict, ConnLimits::Verdict::Refuse);
    EXPECT_EQ(c.ask("198.51.100.3").verdict, ConnLimits::Verdict::Admit);
    // Connections that reached their target make room for more, up to the per-source total.
    for (Admitted& p : c.conns) c.limits.finish(p, c.now);
    size_t total = c.conns.size();
    while (total < 20000 && c.ask("198.51.100.2").verdict == ConnLimits::Verdict::Admit) {
        c.limits.finish(c.enter("198.51.100.2"), c.now);
        ++total;
    }
    EXPECT_EQ(total, f.per_source);
    // Connections that end give their places back.
    c.close(c.conns.front());
    EXPECT_EQ(c.ask("198.51.100.2").verdict, ConnLimits::Verdict::Admit);
}

TEST(DaemonAdmission, APortFullOfUnfinishedConnectionsStillTakesANewcomer) {
    Clients c;
    c.limits.set_file_limit(20000);
    c.maxconn = 100;
    // Two busy sources share the port's unfinished half between them; neither pushes the other out.
    EXPECT_EQ(c.fill("198.51.100.2", 30), 30u);
    EXPECT_EQ(c.fill("198.51.100.3", 1000), 20u);
    EXPECT_EQ(c.port.unfinished, port_unfinished_cap(100));
    EXPECT_FALSE(c.come_in("198.51.100.2"));
    EXPECT_TRUE(c.come_in("198.51.100.3"));  // 20 + 1 < 30: takes the oldest of the larger share
    EXPECT_EQ(c.unfinished_of("198.51.100.2"), 29u);
    EXPECT_FALSE(c.conns.front().unfinished());
    for (int i = 0; i < 10; ++i) c.come_in("198.51.100.3");
    EXPECT_EQ(c.unfinished_of("198.51.100.2"), 25u);
    EXPECT_EQ(c.unfinished_of("198.51.100.3"), 25u);
    // A third address always gets in, and its connection is not the next to go.
    ASSERT_TRUE(c.come_in("203.0.113.9"));
    Admitted& third = c.conns.back();
    for (int i = 0; i < 40; ++i) {
        c.come_in("198.51.100.2");
        c.come_in("198.51.100.3");
    }
    EXPECT_TRUE(third.unfinished());
    EXPECT_EQ(c.port.unfinished, port_unfinished_cap(100));
    // Once it reached its target it no longer counts, and the port takes one more again.
    c.limits.finish(third, c.now);
    EXPECT_EQ(c.ask("203.0.113.9").verdict, ConnLimits::Verdict::Admit);
    // Kept alive and waiting for its next request, it counts again.
    c.limits.reenter(third);
    EXPECT_TRUE(third.unfinished());
    EXPECT_EQ(c.port.unfinished, port_unfinished_cap(100));
    c.close(third);
    EXPECT_EQ(c.port.unfinished, port_unfinished_cap(100) - 1);
}

TEST(DaemonAdmission, AFullPortTakesANewcomerInPlaceOfAnIdleConnection) {
    Clients c;
    c.limits.set_file_limit(20000);
    c.maxconn = 10;
    const int64_t t0 = c.now;
    std::vector<Admitted*> a;
    for (int i = 0; i < 10; ++i) {
        a.push_back(&c.enter("198.51.100.2"));
        c.limits.finish(*a.back(), t0);
    }
    // Established connections that have just moved data are never pushed out.
    EXPECT_EQ(c.ask("203.0.113.9").verdict, ConnLimits::Verdict::Refuse);
    c.now = t0 + kIdleMs - 1;
    EXPECT_EQ(c.ask("203.0.113.9").verdict, ConnLimits::Verdict::Refuse);
    // Idle ones are, the longest idle first: bytes through one put it last.
    c.limits.touch(*a[1], t0 + 100);
    c.limits.touch(*a[0], t0 + 200);
    // A relay thread only writes the time: the connection is not pushed out either.
    a[2]->active_ms = t0 + 300;
    c.now = t0 + kIdleMs + 150;
    auto d = c.ask("203.0.113.9");
    ASSERT_EQ(d.verdict, ConnLimits::Verdict::Evict);
    EXPECT_EQ(d.victim, a[3]);
    // The holder itself gets no more, nor does a source that would hold as many after coming in.
    EXPECT_EQ(c.ask("198.51.100.2").verdict, ConnLimits::Verdict::Refuse);
    int in = 0;
    while (in < 10 && c.come_in("203.0.113.9")) ++in;
    EXPECT_EQ(in, 5);  // 5 and 5: neither pushes the other out
    for (int i = 3; i < 8; ++i) EXPECT_EQ(a[size_t(i)]->port, nullptr) << i;
    for (int i : {0, 1, 2, 8, 9}) EXPECT_TRUE(a[size_t(i)]->established()) << i;
    // A third address takes the place of an idle connection of the largest holder; the newcomers' own
    // connections have reached their targets and move data.
    for (auto& p : c.conns)
        if (p.key == source_key(ip("203.0.113.9"))) c.limits.finish(p, c.now);
    ASSERT_TRUE(c.come_in("192.0.2.7"));
    EXPECT_EQ(a[8]->port, nullptr);
    // Now the newcomers hold the most, and move data on every connection: nobody is let in, though
    // others hold idle ones.
    EXPECT_EQ(c.ask("192.0.2.8").verdict, ConnLimits::Verdict::Refuse);
    // Their unfinished connections may go: here a kept-alive one that waits for its next request.
    Admitted* waiting = nullptr;
    for (auto& p : c.conns)
        if (p.key == source_key(ip("203.0.113.9"))) waiting = &p;
    c.limits.reenter(*waiting);
    d = c.ask("192.0.2.8");
    ASSERT_EQ(d.verdict, ConnLimits::Verdict::Evict);
    EXPECT_EQ(d.victim, waiting);
}

TEST(DaemonAdmission, AProcessFullOfIdleConnectionsTakesANewcomer) {
    // 600 files: 225 connections, 112 of them for one source, over many ports.
    auto f = admission_figures(600, 0);
    ASSERT_EQ(f.connections, 225u);
    ASSERT_EQ(f.per_source, 112u);
    std::vector<std::unique_ptr<Clients>> ports;
    ConnLimits limits;
    limits.set_file_limit(600);
    std::deque<Admitted> conns;
    auto ask = [&](const char* source, size_t port) {
        return limits.admit(ip(source), 0, ports[port]->port, 2000, ports[port]->now);
    };
    for (int i = 0; i < 20; ++i) ports.push_back(std::make_unique<Clients>());
    const int64_t t0 = ports[0]->now;
    // Two sources take all they may, established, over the ports.
    size_t n = 0;
    for (const char* s : {"198.51.100.2", "198.51.100.3"})
        for (size_t i = 0; ask(s, i % 20).verdict == ConnLimits::Verdict::Admit; ++i, ++n) {
            conns.emplace_back();
            limits.enter(conns.back(), ip(s), ports[i % 20]->port);
            limits.finish(conns.back(), t0);
        }
    EXPECT_EQ(n, 2 * f.per_source);
    conns.emplace_back();
    limits.enter(conns.back(), ip("198.51.100.4"), ports[0]->port);
    limits.finish(conns.back(), t0);
    EXPECT_EQ(limits.connections(), f.connections);
    EXPECT_EQ(ask("203.0.113.9", 5).verdict, ConnLimits::Verdict::Refuse);  // all of them just moved data
    for (auto& p : ports) p->now = t0 + kIdleMs;
    auto d = ask("203.0.113.9", 5);
    ASSERT_EQ(d.verdict, ConnLimits::Verdict::Evict);
    EXPECT_TRUE(d.victim->key == source_key(ip("198.51.100.2")) || d.victim->key == source_key(ip("198.51.100.3")));
    EXPECT_EQ(ask("198.51.100.4", 5).verdict, ConnLimits::Verdict::Evict);
    limits.release(*d.victim);
    EXPECT_EQ(ask("203.0.113.9", 5).verdict, ConnLimits::Verdict::Admit);
    for (auto& p : conns) limits.release(p);
    EXPECT_EQ(limits.connections(), 0u);
    for (auto& p : ports) EXPECT_EQ(p->port.active, 0u);
}

TEST(DaemonAdmission, AFullProcessStillTakesANewcomer) {
    // 600 files: 225 connections, 112 unfinished, 56 unfinished of one source, over many ports.
    auto f = admission_figures(600, 0);
    ASSERT_EQ(f.handshakes, 112u);
    Clients c;
    c.limits.set_file_limit(600);
    const char* attackers[] = {"198.51.100.2", "198.51.100.3", "198.51.100.4"};
    size_t in = 0;
    for (const char* a : attackers) in += c.fill(a, 1000);
    EXPECT_EQ(in, f.handshakes);
    EXPECT_EQ(c.unfinished_of("198.51.100.4"), 0u);
    EXPECT_EQ(c.ask("198.51.100.3").verdict, ConnLimits::Verdict::Refuse);
    auto d = c.ask("203.0.113.9");
    ASSERT_EQ(d.verdict, ConnLimits::Verdict::Evict);
    EXPECT_EQ(d.victim, &c.conns.front());  // the oldest of the largest holder
    EXPECT_TRUE(c.come_in("203.0.113.9"));
    EXPECT_TRUE(c.come_in("198.51.100.4"));  // no share yet either
    EXPECT_EQ(c.limits.handshakes(), f.handshakes);
}

TEST(DaemonAdmission, AnIpv6SourceCountsByItsSlash64) {
    Clients c;
    c.limits.set_file_limit(20000);
    c.maxconn = 1000000;
    auto f = admission_figures(20000, 0);
    char buf[64];
    size_t n = 0;
    for (; n < 5000; ++n) {
        std::snprintf(buf, sizeof buf, "2001:db8:1:2:%zx::1", n);  // outside the /64: other sources
        if (n < 3) c.enter(buf);
        std::snprintf(buf, sizeof buf, "2001:db8:1:1::%zx", n + 1);
        if (c.ask(buf).verdict != ConnLimits::Verdict::Admit) break;
        c.enter(buf);
    }
    EXPECT_EQ(n, f.source_handshakes);
    // An IPv4 client reaching an IPv6 listener counts as the IPv4 address.
    c.enter("::ffff:198.51.100.2");
    EXPECT_EQ(c.limits.handshakes(), n + 4);
    EXPECT_EQ(c.unfinished_of("198.51.100.2"), 1u);
    c.close(c.conns.back());
    EXPECT_EQ(c.limits.handshakes(), n + 3);
}

TEST(DaemonAdmission, HeadPoolIsShared) {
    ConnLimits l;
    size_t a = 0, b = 0;
    EXPECT_TRUE(l.charge_head(a, kFreeHeadBytes));  // small heads cost nothing
    EXPECT_EQ(l.head_pool_used(), 0u);
    EXPECT_TRUE(l.charge_head(a, kFreeHeadBytes + kHeadPoolBytes - 10));
    EXPECT_FALSE(l.charge_head(b, kFreeHeadBytes + 11));
    EXPECT_TRUE(l.charge_head(b, kFreeHeadBytes + 10));
    l.release_head(a);
    EXPECT_TRUE(l.charge_head(b, kFreeHeadBytes + 32 * 1024));
    l.release_head(b);
    EXPECT_EQ(l.head_pool_used(), 0u);
}

TEST(DaemonLogLine, ClientTextsAreClipped) {
    std::string url = "GET http://example.com/" + std::string(30000, 'a') + "\x1b[2J";
    std::string user(5000, 'u');
    LogRecord r;
    r.service = "PROXY";
    r.error = 5;
    r.user = user;
    r.request = url;
    auto line = format_log_line("G%U %T", r, 0, 0);
    EXPECT_EQ(line, std::string(kLogUserMax, 'u') + "... " + url.substr(0, kLogRequestMax) + "...\n");
    r.request = "CONNECT host:443\x07";
    r.user = "bob";
    EXPECT_EQ(format_log_line("G%U %T", r, 0, 0), "bob CONNECT host:443?\n");
}
