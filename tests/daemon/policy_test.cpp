// The daemon's own safety rules, below any configuration: which target addresses are never connected
// to, how connections are admitted per source, and how much of a client's text reaches the log.
#include "addrpolicy.hpp"
#include "limits.hpp"
#include "logger.hpp"

#include <gtest/gtest.h>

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

TEST(DaemonAdmission, OneSourceCannotTakeTheWholeBudget) {
    // 20,000 files and 1,000 listening sockets: the budget of this machine's processes
    auto f = admission_figures(20000, 1000);
    EXPECT_EQ(f.connections, (20000u - 1000 - 256) / 2);
    EXPECT_LT(f.per_source, f.connections);
    EXPECT_LE(f.source_handshakes, f.handshakes);
    EXPECT_EQ(f.source_handshakes, kMaxSourceHandshakes);

    ConnLimits l;
    l.set_file_limit(20000);
    // Handshakes of one source stop at their limit, another source still gets in.
    size_t n = 0;
    while (n < 5000 && l.admit(ip("198.51.100.2"), n, 1000)) ++n;
    EXPECT_EQ(n, f.source_handshakes);
    EXPECT_TRUE(l.admit(ip("198.51.100.3"), n, 1000));
    // Finished handshakes make room for more handshakes, up to the per-source total.
    for (size_t i = 0; i < n; ++i) l.handshake_done(ip("198.51.100.2"));
    size_t total = n;
    while (total < 20000 && l.admit(ip("198.51.100.2"), total, 1000)) {
        l.handshake_done(ip("198.51.100.2"));
        ++total;
    }
    EXPECT_EQ(total, f.per_source);
    // Connections that end give their places back.
    l.release(ip("198.51.100.2"), false);
    EXPECT_TRUE(l.admit(ip("198.51.100.2"), total, 1000));
}

TEST(DaemonAdmission, OneSourceCannotFillAPortWithHandshakes) {
    ConnLimits l;
    l.set_file_limit(20000);
    size_t n = 0;
    while (n < 1000 && l.admit(ip("198.51.100.2"), n, 10, 100)) ++n;
    EXPECT_EQ(n, 50u);  // half of the service's maxconn
    EXPECT_TRUE(l.admit(ip("198.51.100.3"), n, 10, 100));
}

TEST(DaemonAdmission, AnIpv6SourceCountsByItsSlash64) {
    ConnLimits l;
    l.set_file_limit(20000);
    auto f = admission_figures(20000, 0);
    char buf[64];
    size_t n = 0;
    for (; n < 5000; ++n) {
        std::snprintf(buf, sizeof buf, "2001:db8:1:2:%zx::1", n);  // outside the /64: other sources
        if (n < 3) {
            ASSERT_TRUE(l.admit(ip(buf), n, 0));
        }
        std::snprintf(buf, sizeof buf, "2001:db8:1:1::%zx", n + 1);
        if (!l.admit(ip(buf), n + 3, 0)) break;
    }
    EXPECT_EQ(n, f.source_handshakes);
    // An IPv4 client reaching an IPv6 listener counts as the IPv4 address.
    EXPECT_TRUE(l.admit(ip("::ffff:198.51.100.2"), n + 3, 0));
    EXPECT_EQ(l.handshakes(), n + 4);
    l.release(ip("198.51.100.2"), true);
    EXPECT_EQ(l.handshakes(), n + 3);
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
