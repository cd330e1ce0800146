// The daemon's text work without sockets: configuration, access rules, HTTP and SOCKS5 messages, DNS
// packets and log lines.
#include "config.hpp"
#include "dns.hpp"
#include "http.hpp"
#include "logger.hpp"
#include "share.hpp"
#include "socks.hpp"
#include "users.hpp"

#include <gtest/gtest.h>

using namespace qjd;

namespace {

// Parses under the name t.cfg and records a test failure carrying the formatted error if the parse
// fails. In that case it returns a default Config, so the calling test keeps running and fails on
// its own checks instead of reading an empty result.
Config must_parse(std::string_view text) {
    auto c = parse_config(text, "t.cfg");
    // The error text is built only on failure; on success the streamed message is an empty string.
    EXPECT_TRUE(c.has_value()) << (c ? "" : format_config_error("t.cfg", c.error()));
    return c ? *c : Config{};
}

}  // namespace

TEST(DaemonConfig, ReadsTheInstallerShape) {
    // The auth and maxconn values in force when a service line is read are copied into that
    // service. The proxy therefore gets strong auth, and the socks service, declared after "auth
    // iponly", gets IP-only.
    auto c = must_parse(
        "daemon\n"
        "pidfile /run/x.pid\n"
        "nserver 127.0.0.53\n"
        "nserver [::1]:5353\n"
        "nscache 65536\n"
        "maxconn 5000\n"
        "timeouts 1 5 30 60 180 1800 15 60\n"
        "log /tmp/x.log\n"
        "logformat \"L%d-%m-%Y %H:%M:%S %U %C:%c %R:%r %O %I %T\"\n"
        "# a comment\n"
        "\n"
        "auth strong\n"
        "users a:CL:p1 b:CL:p:with:colons\n"
        "deny * * 127.0.0.0/8,::1,169.254.0.0/16,fe80::/10\n"
        "allow a,b\n"
        "proxy -n -a -p3128 -i198.18.0.1 -e198.18.0.1 -e2001:db8::5 -64\n"
        "flush\n"
        "auth iponly\n"
        "allow * 10.0.0.0/8\n"
        "socks -p 1080 -i 198.18.0.1 -6\n");
    EXPECT_TRUE(c.daemon);
    EXPECT_EQ(c.pidfile, "/run/x.pid");
    ASSERT_EQ(c.nservers.size(), 2u);
    EXPECT_EQ(c.nservers[1].port, 5353);
    EXPECT_EQ(c.nscache, 65536u);
    // Of the eight timeouts values, the sixth (1800) is read as idle and the seventh (15) as dns.
    EXPECT_EQ(c.timeouts.idle, 1800u);
    EXPECT_EQ(c.timeouts.dns, 15u);
    EXPECT_EQ(c.log_file, "/tmp/x.log");
    // Only the first two colons split a user entry, so b's password keeps the colons after them.
    EXPECT_EQ(c.users.at("b"), "p:with:colons");
    ASSERT_EQ(c.services.size(), 2u);
    const auto& h = c.services[0];
    EXPECT_EQ(h.kind, ServiceKind::Http);
    EXPECT_EQ(h.listen.port, 3128);
    EXPECT_EQ(format_ip(h.listen.ip), "198.18.0.1");
    // Two -e options are accepted because one is IPv4 and the other IPv6; they fill exit4 and
    // exit6 separately.
    ASSERT_TRUE(h.exit4 && h.exit6);
    EXPECT_EQ(format_ip(*h.exit6), "2001:db8::5");
    // The -64 flag gives V64, while the socks line's -6 gives V6.
    EXPECT_EQ(h.family, Family::V64);
    EXPECT_EQ(h.auth, AuthMode::Strong);
    EXPECT_EQ(h.maxconn, 5000u);
    // The proxy's set holds the deny and the allow written before it.
    EXPECT_EQ(h.rules->rules.size(), 2u);
    const auto& s = c.services[1];
    EXPECT_EQ(s.kind, ServiceKind::Socks);
    EXPECT_EQ(s.listen.port, 1080);
    EXPECT_EQ(s.family, Family::V6);
    EXPECT_EQ(s.auth, AuthMode::IpOnly);
    EXPECT_EQ(s.rules->rules.size(), 1u);  // flush dropped the earlier rules
}

TEST(DaemonConfig, ServicesOfOneRuleGroupShareTheirRules) {
    // Rules accumulate until a flush, and each service points at the set current when it is
    // declared. The first two services hold the same object; the third, after flush, gets a new
    // set that is empty but not null.
    auto c = must_parse("allow *\nproxy -p1001\nproxy -p1002\nflush\nproxy -p1003\n");
    ASSERT_EQ(c.services.size(), 3u);
    EXPECT_EQ(c.services[0].rules.get(), c.services[1].rules.get());
    EXPECT_NE(c.services[1].rules.get(), c.services[2].rules.get());
    EXPECT_TRUE(c.services[2].rules->rules.empty());
}

// A worker parses only its share: the other services are counted but not stored, nor are their rules,
// and every line is still checked.
TEST(DaemonConfig, FilteredParseKeepsOnlyTheShare) {
    std::string text = "maxconn 50\nauth strong\nusers a:CL:1 b:CL:2\n";
    // Builds six services on ports 2000 to 2005, each after its own flush and with one allow
    // naming a for even i and b for odd i. Maxconn rises to 900 just before the fifth service.
    for (int i = 0; i < 6; ++i) {
        if (i == 4) text += "maxconn 900\n";
        text += "flush\nallow " + std::string(i % 2 ? "b" : "a") + "\nproxy -p" + std::to_string(2000 + i) + "\n";
    }
    // The filter sees each service's listen endpoint and here keeps ports 2000, 2002 and 2004,
    // whose rules all name a.
    auto even = [](const Endpoint& e) { return e.port % 2 == 0; };
    auto c = parse_config(text, "t.cfg", even);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->services.size(), 3u);
    for (const auto& s : c->services) {
        EXPECT_EQ(s.listen.port % 2, 0);
        ASSERT_TRUE(s.rules);
        EXPECT_EQ(s.rules->rules.at(0).users, std::vector<std::string>{"a"});
    }
    // service_count counts every service line, kept or not, and max_maxconn is the largest maxconn
    // across all of them: 900.
    EXPECT_EQ(c->service_count, 6u);
    EXPECT_EQ(c->max_maxconn, 900u);
    auto none = parse_config(text, "t.cfg", [](const Endpoint&) { return false; });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->services.empty());
    EXPECT_EQ(none->service_count, 6u);

    // errors anywhere, and an address used twice inside the share, still stop the parse
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {text + "proxy -p3001 -x\n", 23},
        {"proxy -p2002\nproxy -p2003\nsocks -p2002\n", 3},
    };
    for (const auto& k : cases) {
        auto r = parse_config(k.text, "t.cfg", even);
        ASSERT_FALSE(r.has_value()) << k.text;
        EXPECT_EQ(r.error().line, k.line);
    }
}

// Users: a share keeps in full those its rules name and tells the others' valid credentials from wrong
// ones by digest, so that they are denied by the rules as before rather than refused as strangers.
TEST(DaemonUsers, ShareKeepsNamedUsersAndDigestsOfTheOthers) {
    auto c = must_parse(
        "users alice:CL:pa bob:CL:pb carol:CL:pc:x\n"
        "deny * * 127.0.0.0/8\nallow alice\nproxy -p1\n"
        "flush\ndeny bob\nallow carol\nproxy -p2\n"
        "flush\nallow *\nproxy -p3\n"
        "flush\nproxy -p4\n");
    // Collects the rule sets of the listed services, standing for the rule groups one process
    // would serve.
    auto sets = [&](std::initializer_list<int> idx) {
        std::vector<const RuleSet*> v;
        for (int i : idx) v.push_back(c.services[size_t(i)].rules.get());
        return v;
    };
    struct Case {
        std::vector<const RuleSet*> sets;
        // The number of users the table must keep whole for those sets; the rest are held only as
        // digests. Service 0's deny for any user does not force everyone in, so the first shape
        // keeps only alice.
        size_t full;
    } shapes[] = {
        {sets({0}), 1},        // alice only
        {sets({0, 1}), 3},     // alice, bob (named by a deny), carol
        {sets({0, 2}), 3},     // an allow for any user needs everyone
        {sets({3}), 3},        // so do services without rules
        {{}, 0},               // a process without services
    };
    // the same from a user source (a worker's share) as from the parsed map
    UserSource source = [&](const std::function<void(std::string_view, std::string_view)>& each) {
        for (const auto& [name, pass] : c.users) each(name, pass);
    };
    // Each shape is checked twice, from the map and through the callback source, and both must
    // give the same counts and answers.
    for (const auto& sh : shapes) for (bool from_source : {false, true}) {
        UserTable t;
        if (from_source) t.assign(source, sh.sets);
        else t.assign(c.users, sh.sets);
        EXPECT_EQ(t.full_count(), sh.full);
        // Every user is kept one way or the other, so the two counts always sum to the three
        // users.
        EXPECT_EQ(t.full_count() + t.digest_count(), 3u);
        struct Cred {
            const char* name;
            const char* pass;
            // Whether the pair must be accepted. alic:epa and alicep:a join into the same text as
            // alice plus pa, so refusing them shows name and password are checked apart. bob and
            // carol must still be recognised when held only as digests.
            bool valid;
        } creds[] = {
            {"alice", "pa", true}, {"alice", "pb", false}, {"bob", "pb", true},     {"bob", "pa", false},
            {"carol", "pc:x", true}, {"carol", "pc", false}, {"mallory", "pa", false}, {"", "", false},
            {"alic", "epa", false},  {"alicep", "a", false},
        };
        for (const auto& k : creds) EXPECT_EQ(t.valid(k.name, k.pass), k.valid) << k.name << ":" << k.pass;
    }
}

// The configuration as the master hands it to its workers: parsed once, each worker reads back exactly
// the services, rules and settings that a parse of its own share gives, and every user.
TEST(DaemonShare, EachWorkerReadsWhatItsOwnParseWouldKeep) {
    // The header sets every global the share must carry; user b's password is 2:x.
    std::string text =
        "daemon\npidfile /run/p.pid\nnserver 127.0.0.53\nnserver [::1]:5353\nnscache 99\n"
        "timeouts 1 5 30 60 180 1800 15 60\nlog /var/log/p.log\nlogformat \"G%t %U\"\nauth strong\n"
        "users a:CL:1 b:CL:2:x c:CL:3\n";
    for (int i = 0; i < 12; ++i) {
        if (i == 5) text += "maxconn 700\nauth iponly\n";
        if (i % 3 == 0)  // every third service starts a group of rules that the next two share
            text += "flush\ndeny * 10.0.0.0/8,::1 127.0.0.0/8,*.example.com 25,8000-8080\nallow " +
                    std::string(i % 2 ? "b,c" : "a") + " * * 80,443\n";
        text += std::string(i % 2 ? "proxy" : "socks") + " -64 -p" + std::to_string(3000 + i) +
                " -i127.0.0." + std::to_string(1 + i % 3) + " -e127.0.1." + std::to_string(i) +
                (i % 4 ? " -e::1" : "") + "\n";
    }
    const size_t workers = 3;
    // Since 3000 is a multiple of 3, service i goes to worker i mod 3. Each worker thus gets
    // exactly one service from each group of three, four services in all.
    auto of = [&](const Endpoint& e) { return size_t(e.port) % workers; };
    ShareWriter w(workers);
    // The empty filter holds nothing back; the sink receives each parsed service and files it
    // under its worker, and the parse itself then stores none.
    auto all = parse_config(text, "t.cfg", {}, [&](const Service& s) { w.add(of(s.listen), s); });
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->services.empty());  // handed to the sink, not kept
    w.set_globals(*all);
    // The buffer is allocated at the size the writer reports for this user map and then filled in
    // place; read_share below reads each worker's part from it.
    std::string buf(w.size(all->users), '\0');
    w.write_to(buf.data(), all->users);

    // Compares two rule sets rule by rule in order, covering each rule's source line, prefixes by
    // address and bit length, and port ranges by both ends.
    auto same_rules = [](const RuleSet& x, const RuleSet& y) {
        if (x.rules.size() != y.rules.size()) return false;
        for (size_t i = 0; i < x.rules.size(); ++i) {
            const Rule &a = x.rules[i], &b = y.rules[i];
            auto prefixes_equal = [](const std::vector<Prefix>& p, const std::vector<Prefix>& q) {
                return std::equal(p.begin(), p.end(), q.begin(), q.end(), [](const Prefix& m, const Prefix& n) {
                    return m.addr == n.addr && m.bits == n.bits;
                });
            };
            auto ports_equal = std::equal(a.ports.begin(), a.ports.end(), b.ports.begin(), b.ports.end(),
                                          [](const PortRange& m, const PortRange& n) { return m.lo == n.lo && m.hi == n.hi; });
            if (a.allow != b.allow || a.line != b.line || a.users != b.users || !prefixes_equal(a.sources, b.sources) ||
                a.any_target != b.any_target || !prefixes_equal(a.target_nets, b.target_nets) ||
                a.target_names != b.target_names || !ports_equal)
                return false;
        }
        return true;
    };
    size_t seen = 0;
    for (size_t k = 0; k < workers; ++k) {
        // Reference result: a filtered parse of the same text keeping only this worker's ports.
        auto own = parse_config(text, "t.cfg", [&](const Endpoint& e) { return of(e) == k; });
        ASSERT_TRUE(own.has_value());
        Config got;
        // read_share fills got with worker k's part of the buffer and must report success.
        ASSERT_TRUE(read_share(buf, k, got));
        EXPECT_EQ(got.file, own->file);
        EXPECT_EQ(got.daemon, own->daemon);
        EXPECT_EQ(got.pidfile, own->pidfile);
        EXPECT_EQ(got.pidfile_line, own->pidfile_line);
        ASSERT_EQ(got.nservers.size(), own->nservers.size());
        for (size_t i = 0; i < got.nservers.size(); ++i) {
            EXPECT_EQ(got.nservers[i].ip, own->nservers[i].ip);
            EXPECT_EQ(got.nservers[i].port, own->nservers[i].port);
        }
        EXPECT_EQ(got.nscache, own->nscache);
        EXPECT_EQ(got.log_on, own->log_on);
        EXPECT_EQ(got.log_file, own->log_file);
        EXPECT_EQ(got.log_line, own->log_line);
        EXPECT_EQ(got.logformat, own->logformat);
        EXPECT_EQ(got.timeouts.handshake, own->timeouts.handshake);
        EXPECT_EQ(got.timeouts.idle, own->timeouts.idle);
        EXPECT_EQ(got.timeouts.dns, own->timeouts.dns);
        EXPECT_EQ(got.timeouts.connect, own->timeouts.connect);
        // These describe the whole file, not the share: twelve services and the largest maxconn,
        // 700, from the later services.
        EXPECT_EQ(got.service_count, 12u);
        EXPECT_EQ(got.max_maxconn, 700u);
        ASSERT_EQ(got.services.size(), own->services.size());
        for (size_t i = 0; i < got.services.size(); ++i) {
            const Service &g = got.services[i], &o = own->services[i];
            EXPECT_EQ(g.kind, o.kind);
            EXPECT_EQ(g.listen.ip, o.listen.ip);
            EXPECT_EQ(g.listen.port, o.listen.port);
            EXPECT_EQ(g.exit4, o.exit4);
            EXPECT_EQ(g.exit6, o.exit6);
            EXPECT_EQ(g.family, o.family);
            EXPECT_EQ(g.auth, o.auth);
            EXPECT_EQ(g.maxconn, o.maxconn);
            EXPECT_EQ(g.line, o.line);
            ASSERT_TRUE(g.rules && o.rules);
            EXPECT_TRUE(same_rules(*g.rules, *o.rules)) << "line " << g.line;
            // services of one group of rules still share them
            if (i > 0) {
                // Sharing must match the reference parse. With one service per group in each
                // worker, both comparisons are false here.
                EXPECT_EQ(g.rules == got.services[i - 1].rules, o.rules == own->services[i - 1].rules);
            }
        }
        seen += got.services.size();
        std::map<std::string, std::string, std::less<>> users;
        // The read Config holds no user map; user_source replays each name and password, and every
        // worker must get the full map.
        ASSERT_TRUE(got.user_source);
        got.user_source([&](std::string_view n, std::string_view p) { users.emplace(n, p); });
        EXPECT_EQ(users, all->users);
    }
    EXPECT_EQ(seen, 12u);

    // a buffer cut short or of another kind is refused, not read past its end
    Config bad;
    // Index 3 is past the last of the three workers.
    EXPECT_FALSE(read_share(buf, workers, bad));
    // Truncations at 0, 7, half and one byte short of the end must each be refused for the last
    // worker.
    for (size_t cut : {size_t(0), size_t(7), buf.size() / 2, buf.size() - 1})
        EXPECT_FALSE(read_share(std::string_view(buf).substr(0, cut), workers - 1, bad)) << cut;
}

TEST(DaemonConfig, ErrorsNameTheirLine) {
    struct Case {
        const char* text;
        int line;
        const char* part;
    } cases[] = {
        {"proxy -p1\nbogus 1\n", 2, "unknown directive"},
        {"auth sometimes\nproxy -p1\n", 1, "auth"},
        {"users a:CR:$1$x\nproxy -p1\n", 1, "CL"},
        {"users nocolon\nproxy -p1\n", 1, "name:CL:password"},
        {"\n\nallow * 10.0.0.0/33\nproxy -p1\n", 3, "source"},
        {"deny * * 1.2.3.4 80-70\nproxy -p1\n", 1, "port"},
        {"allow * * * * CONNECT\nproxy -p1\n", 1, "operation"},
        {"proxy -p0\n", 1, "port"},
        {"proxy -p70000\n", 1, "port"},
        {"proxy -p1 -x\n", 1, "unsupported option"},
        {"proxy -p1 -i300.1.1.1\n", 1, "IP address"},
        {"proxy -p1 -e1.1.1.1 -e2.2.2.2\n", 1, "more than one IPv4"},
        {"proxy -p1 -ifoo\n", 1, "IP address"},
        {"proxy -p5 -i127.0.0.1\nsocks -p5 -i127.0.0.1\n", 2, "line 1"},
        {"log a b\nproxy -p1\n", 1, "log"},
        {"maxconn 0\nproxy -p1\n", 1, "positive"},
        {"timeouts 1 x\nproxy -p1\n", 1, "number"},
        {"logformat \"unterminated\nproxy -p1\n", 1, "unterminated"},
        {"nserver nowhere\nproxy -p1\n", 1, "name server"},
        {"daemon\n", 1, "no proxy or socks service"},
        {"include other.cfg\nproxy -p1\n", 1, "unknown directive"},
    };
    for (const auto& c : cases) {
        auto r = parse_config(c.text, "t.cfg");
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_NE(r.error().message.find(c.part), std::string::npos) << c.text << " -> " << r.error().message;
        auto shown = format_config_error("t.cfg", r.error());
        // The formatted error must begin with the file name, the line and ": ".
        EXPECT_EQ(shown.rfind("t.cfg:" + std::to_string(c.line) + ": ", 0), 0u) << shown;
    }
}

TEST(DaemonAccess, FirstMatchingRuleDecides) {
    auto c = must_parse(
        "deny * * 127.0.0.0/8,::1,169.254.0.0/16,fe80::/10\n"
        "deny * * *.blocked.example\n"
        "allow alice 10.0.0.0/8 * 80,443,8000-8080\n"
        "allow * 192.168.1.7\n"
        "proxy -p1\n");
    const RuleSet* rs = c.services[0].rules.get();
    // The test addresses are all valid literals, so the optional is dereferenced unchecked.
    auto ip = [](const char* s) { return *parse_ip(s); };
    struct Case {
        const char* user;
        const char* src;
        const char* name;
        const char* target;
        uint16_t port;
        bool allowed;
    } cases[] = {
        {"alice", "10.1.2.3", "", "93.184.216.34", 80, true},
        {"alice", "10.1.2.3", "", "93.184.216.34", 8080, true},
        {"alice", "10.1.2.3", "", "93.184.216.34", 22, false},
        {"bob", "10.1.2.3", "", "93.184.216.34", 80, false},
        {"", "10.1.2.3", "", "93.184.216.34", 80, false},
        {"", "192.168.1.7", "", "93.184.216.34", 22, true},
        {"alice", "10.1.2.3", "", "127.0.0.1", 80, false},
        {"alice", "10.1.2.3", "", "127.200.0.1", 80, false},
        {"alice", "10.1.2.3", "", "::ffff:127.0.0.1", 80, false},
        {"alice", "10.1.2.3", "", "::1", 80, false},
        {"alice", "10.1.2.3", "", "169.254.169.254", 80, false},
        {"alice", "10.1.2.3", "", "fe80::1", 80, false},
        {"alice", "10.1.2.3", "www.blocked.example", "93.184.216.34", 80, false},
        {"alice", "10.1.2.3", "blocked.example", "93.184.216.34", 80, true},
        {"", "192.168.1.8", "", "93.184.216.34", 80, false},
    };
    for (const auto& k : cases) {
        // The name field carries the requested host name for name rules and is empty when the
        // target is given only as an address.
        AccessQuery q{k.user, ip(k.src), k.name, ip(k.target), k.port};
        EXPECT_EQ(access_allowed(rs, q), k.allowed) << k.user << " " << k.src << " " << k.target << ":" << k.port;
    }
    EXPECT_FALSE(access_possible(rs, "bob", ip("10.0.0.1"), 80));
    EXPECT_TRUE(access_possible(rs, "alice", ip("10.0.0.1"), 80));
    EXPECT_TRUE(access_possible(nullptr, "", ip("10.0.0.1"), 80));
}

TEST(DaemonAccess, NeverTargets) {
    for (const char* a : {"0.0.0.0", "0.1.2.3", "::", "224.0.0.1", "255.255.255.255", "ff02::1", "::ffff:0.0.0.0"})
        EXPECT_TRUE(is_never_target(*parse_ip(a))) << a;
    for (const char* a : {"127.0.0.1", "8.8.8.8", "2001:db8::1"}) EXPECT_FALSE(is_never_target(*parse_ip(a))) << a;
}

TEST(DaemonHttp, ParsesProxyRequests) {
    struct Case {
        std::string text;
        ParseStatus status;
        std::string host;
        uint16_t port;
        std::string path;
        // Accepted: host lowercased, port 80 by default, empty path given as /, user info dropped,
        // IPv6 brackets removed, bare LF line ends and one leading empty line. Refused: CONNECT
        // without port, relative or https targets, HTTP/2.0, a header without a colon, folded
        // lines, Content-Length with chunked, two Content-Lengths, port 0 and a space in the host.
        // A head without its final blank line needs more.
        bool connect;
    } cases[] = {
        {"GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\n\r\n", ParseStatus::Ok, "example.com", 80, "/a?b", false},
        {"GET http://Example.COM:8080 HTTP/1.1\r\n\r\n", ParseStatus::Ok, "example.com", 8080, "/", false},
        {"GET http://user:pw@example.com/x HTTP/1.1\r\n\r\n", ParseStatus::Ok, "example.com", 80, "/x", false},
        {"GET http://[2001:db8::1]:81/x HTTP/1.0\n\n", ParseStatus::Ok, "2001:db8::1", 81, "/x", false},
        {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", ParseStatus::Ok, "example.com", 443, "", true},
        {"CONNECT [::1]:22 HTTP/1.1\r\n\r\n", ParseStatus::Ok, "::1", 22, "", true},
        {"\r\nGET http://a/ HTTP/1.1\r\n\r\n", ParseStatus::Ok, "a", 80, "/", false},
        {"CONNECT example.com HTTP/1.1\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"GET /relative HTTP/1.1\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"GET https://a/ HTTP/1.1\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"GET http://a/ HTTP/2.0\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"GET http://a/ HTTP/1.1\r\nBad Header\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"GET http://a/ HTTP/1.1\r\n folded\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"GET http://a/ HTTP/1.1\r\nHost: a\r\n", ParseStatus::NeedMore, "", 0, "", false},
        {"GET http://a:0/ HTTP/1.1\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
        {"GET http://a b/ HTTP/1.1\r\n\r\n", ParseStatus::Bad, "", 0, "", false},
    };
    for (const auto& c : cases) {
        auto r = parse_request_head(c.text);
        EXPECT_EQ(r.status, c.status) << c.text;
        // Fields are compared only when expected and actual are both Ok; a status mismatch was
        // already reported above.
        if (c.status != ParseStatus::Ok || r.status != ParseStatus::Ok) continue;
        EXPECT_EQ(r.req.host, c.host) << c.text;
        EXPECT_EQ(r.req.port, c.port) << c.text;
        EXPECT_EQ(r.req.path, c.path) << c.text;
        EXPECT_EQ(r.req.connect, c.connect) << c.text;
        // Each text ends right after its blank line, so the head size is the full length.
        EXPECT_EQ(r.head_size, c.text.size()) << c.text;
    }
    // A run of bytes longer than kMaxHead with no line end must be refused as TooLarge rather than
    // waited on.
    EXPECT_EQ(parse_request_head(std::string(kMaxHead + 10, 'a')).status, ParseStatus::TooLarge);
}

TEST(DaemonHttp, UpstreamHeadDropsProxyHeaders) {
    auto r = parse_request_head(
        "GET http://a.example:8080/p HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n"
        "Accept: */*\r\n\r\n");
    ASSERT_EQ(r.status, ParseStatus::Ok);
    // The credentials stay on the request for checking, while the upstream head leaves out both
    // proxy headers.
    EXPECT_EQ(r.req.proxy_authorization, "Basic eDp5");
    auto head = upstream_request_head(r.req);
    // The absolute target is cut down to its path, other headers keep their order, and Host, with
    // its non-default port, and Connection: keep-alive are appended last.
    EXPECT_EQ(head, "GET /p HTTP/1.1\r\nAccept: */*\r\nHost: a.example:8080\r\nConnection: keep-alive\r\n\r\n");
}

TEST(DaemonHttp, KeepAliveRules) {
    // keep_alive is on by default for 1.1 and off for 1.0; Proxy-Connection: Keep-Alive turns it
    // on for 1.0, and Connection: close turns it off for 1.1.
    EXPECT_TRUE(parse_request_head("GET http://a/ HTTP/1.1\r\n\r\n").req.keep_alive);
    EXPECT_FALSE(parse_request_head("GET http://a/ HTTP/1.0\r\n\r\n").req.keep_alive);
    EXPECT_TRUE(parse_request_head("GET http://a/ HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n").req.keep_alive);
    EXPECT_FALSE(parse_request_head("GET http://a/ HTTP/1.1\r\nConnection: close\r\n\r\n").req.keep_alive);
}

TEST(DaemonHttp, ResponseFraming) {
    auto r = parse_response_head("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA");
    ASSERT_EQ(r.status, ParseStatus::Ok);
    auto f = response_body(r.resp, false);
    std::string_view rest = std::string_view("helloEXTRA");
    // feed returns how many bytes belong to the body. With Content-Length 5 it takes hello and
    // leaves EXTRA for the next message.
    auto n = f.feed(rest);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    EXPECT_TRUE(f.done());

    auto h = parse_response_head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_EQ(h.status, ParseStatus::Ok);
    auto c = response_body(h.resp, false);
    // A chunk of size 5 with an extension, then hex 1A (26 letters), the last chunk 0, a trailer
    // and the closing blank line; NEXT follows the message.
    std::string body = "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    // fed one byte at a time, as a slow server would send it
    size_t used = 0;
    // The loop stops as soon as the framer is done, so the four bytes of NEXT are never fed and
    // used comes to the size minus 4.
    for (size_t i = 0; i < body.size() && !c.done(); ++i) {
        auto k = c.feed(std::string_view(body).substr(i, 1));
        ASSERT_TRUE(k) << i;
        used += *k;
    }
    EXPECT_TRUE(c.done());
    EXPECT_EQ(used, body.size() - 4);

    auto bad = BodyFramer(BodyFramer::Mode::Chunked);
    // A non-hex chunk size makes feed return an empty result.
    EXPECT_FALSE(bad.feed("zz\r\n"));
    // A 204 has no body, and with true as the second argument a head with Content-Length 9 is done
    // at once too.
    EXPECT_TRUE(response_body(parse_response_head("HTTP/1.1 204 No Content\r\n\r\n").resp, false).done());
    EXPECT_TRUE(response_body(parse_response_head("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n").resp, true).done());
    // An HTTP/1.0 response with neither length nor chunking is framed until the connection closes.
    auto until = response_body(parse_response_head("HTTP/1.0 200 OK\r\n\r\n").resp, false);
    EXPECT_EQ(until.mode(), BodyFramer::Mode::UntilClose);
    // A four-digit status and a wrong protocol name are both refused.
    EXPECT_EQ(parse_response_head("HTTP/1.1 2000 OK\r\n\r\n").status, ParseStatus::Bad);
    EXPECT_EQ(parse_response_head("HTTX/1.1 200 OK\r\n\r\n").status, ParseStatus::Bad);
}

TEST(DaemonHttp, BasicCredentials) {
    // The decoded text is split at its first colon, so the password keeps the rest.
    auto c = decode_basic("Basic " + base64_encode("alice:se:cret"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, "alice");
    EXPECT_EQ(c->second, "se:cret");
    // The scheme name matches regardless of case, and an empty password after the colon is
    // accepted.
    EXPECT_TRUE(decode_basic("basic " + base64_encode("a:")));
    EXPECT_FALSE(decode_basic("Basic " + base64_encode("nocolon")));
    EXPECT_FALSE(decode_basic("Digest abc"));
    EXPECT_FALSE(decode_basic("Basic !!!!"));
    EXPECT_FALSE(decode_basic(""));
}

TEST(DaemonSocks, Messages) {
    using namespace std::string_literals;
    // SOCKS5 greeting: version 5, a method count of 2, then methods 0 (no authentication) and 2
    // (user and password).
    auto g = socks::parse_greeting("\x05\x02\x00\x02"s);
    ASSERT_EQ(g.status, ParseStatus::Ok);
    EXPECT_TRUE(g.offers_none && g.offers_userpass);
    // One method byte short of the count asks for more; version 4 is refused.
    EXPECT_EQ(socks::parse_greeting("\x05\x02\x00"s).status, ParseStatus::NeedMore);
    EXPECT_EQ(socks::parse_greeting("\x04\x01"s).status, ParseStatus::Bad);

    // Version 1, length 3 and bob, length 2 and pw, so 1+1+3+1+2 = 8 bytes are consumed. The
    // literal is split after \x03 because b is a hex digit and would extend the escape.
    auto u = socks::parse_userpass("\x01\x03"s "bob" "\x02"s "pw");
    ASSERT_EQ(u.status, ParseStatus::Ok);
    EXPECT_EQ(u.user, "bob");
    EXPECT_EQ(u.pass, "pw");
    EXPECT_EQ(u.size, 8u);

    // Version 5, command 1 (connect), reserved 0, address type 3 (domain) of length 11, then port
    // 0x01bb, 443. The split after \x0b stops the hex escape from taking the E, and the name comes
    // back lowercased.
    auto r = socks::parse_request("\x05\x01\x00\x03\x0b" "Example.COM" "\x01\xbb"s);
    ASSERT_EQ(r.status, ParseStatus::Ok);
    EXPECT_EQ(r.host, "example.com");
    EXPECT_EQ(r.port, 443);
    // Address type 1: four address bytes, then port 0x0050, 80.
    auto r4 = socks::parse_request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s);
    ASSERT_EQ(r4.status, ParseStatus::Ok);
    EXPECT_EQ(format_ip(r4.ip), "127.0.0.1");
    std::string v6 = "\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\x7f\x00\x00\x01"s + "\x00\x16"s;
    auto r6 = socks::parse_request(v6);
    ASSERT_EQ(r6.status, ParseStatus::Ok);
    EXPECT_EQ(format_ip(r6.ip), "127.0.0.1");  // mapped addresses are folded for the rules
    // Address type 5 is unknown, and a domain of length 0 is refused.
    EXPECT_EQ(socks::parse_request("\x05\x01\x00\x05\x00\x00"s).status, ParseStatus::Bad);
    EXPECT_EQ(socks::parse_request("\x05\x01\x00\x03\x00\x00\x50"s).status, ParseStatus::Bad);
    // Version 5, reply code 7, reserved 0, and the default Endpoint written as address type 1 with
    // four zero address bytes and a zero port.
    EXPECT_EQ(socks::reply(socks::CommandNotSupported, Endpoint{}), "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s);
}

TEST(DaemonDns, QueryAndAnswer) {
    // build_query returns an empty string when the name cannot be encoded: an empty label between
    // dots, or a 64-byte label, one past the DNS limit of 63.
    auto q = dns::build_query(0x1234, "www.example.com", dns::kTypeA);
    ASSERT_FALSE(q.empty());
    EXPECT_TRUE(dns::build_query(1, "a..b", dns::kTypeA).empty());
    EXPECT_TRUE(dns::build_query(1, std::string(64, 'a') + ".com", dns::kTypeA).empty());
    // answer: the query with QR set, one CNAME and one A record (compressed names)
    std::string resp = q;
    // Byte 2 becomes 0x81, setting QR and RD; byte 3 becomes 0x80, setting RA with response code
    // 0; byte 7, the low byte of the answer count, becomes 2.
    resp[2] = char(0x81);
    resp[3] = char(0x80);
    resp[7] = 2;
    using namespace std::string_literals;
    resp += "\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x10"s;              // CNAME -> example.com
    resp += "\xc0\x10\x00\x01\x00\x01\x00\x00\x01\x00\x00\x04\x5d\xb8\xd8\x22"s;      // A 93.184.216.34
    auto a = dns::parse_response(resp, 0x1234, "www.example.com", dns::kTypeA);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->addrs.size(), 1u);
    EXPECT_EQ(format_ip(a->addrs[0]), "93.184.216.34");
    // The CNAME carries TTL 60 and the A record 0x100 = 256; the reported ttl is the A record's.
    EXPECT_EQ(a->ttl, 256u);
    EXPECT_FALSE(dns::parse_response(resp, 0x1235, "www.example.com", dns::kTypeA));  // other id
    EXPECT_FALSE(dns::parse_response(resp, 0x1234, "www.example.org", dns::kTypeA));  // other name
    EXPECT_FALSE(dns::parse_response(resp, 0x1234, "www.example.com", dns::kTypeAAAA));
    EXPECT_FALSE(dns::parse_response(q, 0x1234, "www.example.com", dns::kTypeA));  // a query, not an answer
}

TEST(DaemonDns, HostsAndResolvConf) {
    // Names are lowercased, so Box.Local is found as box.local, and localhost collects both of its
    // addresses. Text after # and fully commented lines are ignored.
    auto h = dns::parse_hosts("127.0.0.1 localhost\n::1 localhost ip6-localhost # c\n# 1.2.3.4 x\n10.0.0.1 Box.Local box\n");
    ASSERT_EQ(h["localhost"].size(), 2u);
    EXPECT_EQ(format_ip(h["box.local"][0]), "10.0.0.1");
    EXPECT_EQ(h.count("x"), 0u);
    // Only nameserver lines are kept, and ; starts a comment. The zone-suffixed fe80::1%eth0 is
    // not among the results, leaving two entries.
    auto r = dns::parse_resolv_conf("# c\nsearch lan\nnameserver 127.0.0.53\nnameserver ::1 ; x\nnameserver fe80::1%eth0\n");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(format_ip(r[1].ip), "::1");
}

TEST(DaemonLog, FormatsTheFields) {
    LogRecord r;
    r.service = "PROXY";
    r.port = 3128;
    r.error = 5;
    r.user = "al\nice";
    r.client = Endpoint{*parse_ip("10.0.0.2"), 5555};
    r.remote = Endpoint{*parse_ip("2001:db8::1"), 443};
    r.bytes_out = 10;
    r.bytes_in = 20;
    r.request = "CONNECT host:443";
    auto line = format_log_line("G%Y-%m-%d %H:%M:%S.%. %N.%p %E %U %C:%c %R:%r %O %I %T %t %%", r, 86400 + 3661, 7);
    EXPECT_EQ(line, "1970-01-02 01:01:01.007 PROXY.3128 00005 al?ice 10.0.0.2:5555 2001:db8::1:443 10 20 CONNECT host:443 90061 %\n");
    // Everything up to and including the G is left out of the line, so only the hour at time 0,
    // 00, remains.
    EXPECT_EQ(format_log_line("- +_G%H", r, 0, 0), "00\n");
}
