/*
 * Reads the subset of the 3proxy language line by line: parse_config cuts the text into lines,
 * split_words into words, and Parser::directive either updates the Config or updates parser state
 * that later lines pick up. auth, maxconn and the current allow/deny group are copied into each
 * proxy or socks service at the moment its line is read, so they must come before that service to
 * apply to it. Each service shares a RuleSet snapshot with the other services read since the rules
 * last changed, and a flush starts a new group. access_allowed and access_possible then walk a
 * group's rules in order, and the first match decides.
 */
#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <unordered_map>

namespace qjd {
namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Splits a line into words; a word in double quotes may hold blanks ("logformat" needs that).
std::expected<std::vector<std::string>, std::string> split_words(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size()) break;
        // A quoted word runs to the next quote with no escapes, so `"a b" c` gives ["a b", "c"]
        // and `""` gives one empty word.
        if (line[i] == '"') {
            auto end = line.find('"', i + 1);
            if (end == std::string_view::npos) return std::unexpected("unterminated quoted text");
            out.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// Empty pieces are dropped, so "a,,b," gives ["a", "b"] and "," gives nothing, which callers
// report as an empty list.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        auto c = s.find(',', start);
        auto part = s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
        if (!part.empty()) out.push_back(part);
        if (c == std::string_view::npos) break;
        start = c + 1;
    }
    return out;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits: "12x", "" and "-1" fail, and a value above 4294967295 fails
    // through result_out_of_range.
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Only the character set and total length are checked, not the label structure, so "a*b" or "..x"
// pass here.
bool valid_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '*'))
            return false;
    }
    return true;
}

// Accepts "[v6]", "[v6]:port", a bare address with port 53, or "v4:port". A bare string that
// parse_ip accepts is taken whole before any port split is tried, so an IPv6 address with a port
// needs brackets: the split at 215 rejects IPv6.
std::optional<Endpoint> parse_nserver(std::string_view s) {
    Endpoint e{{}, 53};
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto ip = parse_ip(s.substr(1, close - 1));
        if (!ip) return std::nullopt;
        e.ip = *ip;
        auto rest = s.substr(close + 1);
        if (!rest.empty()) {
            // After the bracket only nothing or ":port" may follow: "[::1]x" fails.
            if (rest.front() != ':') return std::nullopt;
            auto port = parse_port(rest.substr(1));
            if (!port) return std::nullopt;
            e.port = *port;
        }
        return e;
    }
    if (auto ip = parse_ip(s)) {
        e.ip = *ip;
        return e;
    }
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(s.substr(0, colon));
    auto port = parse_port(s.substr(colon + 1));
    if (!ip || ip->v6 || !port) return std::nullopt;
    return Endpoint{*ip, *port};
}

// Per-parse state. auth and maxconn hold the values for services read later; rules is the current
// group; snapshot caches the RuleSet built from it until a rule or flush changes the group.
struct Parser {
    Config cfg;
    std::vector<std::shared_ptr<const Rule>> rules;
    std::vector<std::shared_ptr<const Rule>> before_flush;  // the group before the last "flush"
    std::shared_ptr<const RuleSet> snapshot;
    AuthMode auth = AuthMode::None;
    uint32_t maxconn = 100;
    // By the address's bytes: 60,000 services would otherwise format and keep 60,000 strings.
    std::unordered_map<ListenKey, int, ListenKeyHash> listen_lines;
    std::function<bool(const Endpoint&)> keep;
    std::function<void(const Service&)> sink;
    std::function<void(std::string_view, std::string_view)> user_sink;

    std::optional<std::string> rule(bool allow, const std::vector<std::string>& w) {
        if (w.size() > 6) return "too many fields: " + std::string(allow ? "allow" : "deny") +
                                 " takes users, sources, targets and ports";
        if (w.size() == 6) return "operation lists in access rules are not supported";
        Rule r;
        r.allow = allow;
        auto field = [&](size_t i) -> std::string_view { return i < w.size() ? std::string_view(w[i]) : "*"; };
        if (field(1) != "*") {
            for (auto u : split_commas(field(1))) r.users.emplace_back(u);
            if (r.users.empty()) return "empty user list";
        }
        if (field(2) != "*") {
            for (auto s : split_commas(field(2))) {
                auto p = parse_prefix(s);
                if (!p) return "not a source address or prefix: " + std::string(s);
                r.sources.push_back(*p);
            }
            if (r.sources.empty()) return "empty source list";
        }
        if (field(3) != "*") {
            // any_target stays true only when the target field is "*" or absent; access_possible
            // relies on it.
            r.any_target = false;
            for (auto s : split_commas(field(3))) {
                if (auto p = parse_prefix(s)) {
                    r.target_nets.push_back(*p);
                } else if (valid_host_name(s)) {
                    r.target_names.push_back(lower(s));
                } else {
                    return "not a target address, prefix or host name: " + std::string(s);
                }
            }
            if (r.target_nets.empty() && r.target_names.empty()) return "empty target list";
        }
        if (field(4) != "*") {
            for (auto s : split_commas(field(4))) {
                PortRange pr;
                // "80" gives 80-80 and "1000-2000" a range; "2000-1000" fails because lo > hi.
                auto dash = s.find('-');
                auto lo = parse_port(s.substr(0, dash), true);
                auto hi = dash == std::string_view::npos ? lo : parse_port(s.substr(dash + 1), true);
                if (!lo || !hi || *lo > *hi) return "not a port or port range: " + std::string(s);
                pr.lo = *lo;
                pr.hi = *hi;
                r.ports.push_back(pr);
            }
            if (r.ports.empty()) return "empty port list";
        }
        size_t at = rules.size();
        // When the rule at the same position in the group before the last flush is equal, that
        // object is shared: a group A, B repeated after a flush points to the same two Rule
        // objects.
        if (at < before_flush.size() && *before_flush[at] == r) rules.push_back(before_flush[at]);
        else rules.push_back(std::make_shared<const Rule>(std::move(r)));
        // The group changed, so the next service must build a new RuleSet instead of sharing the
        // old one.
        snapshot.reset();
        return std::nullopt;
    }

    // Options are -p port, -i listen address and -e exit address (at most one per family); the
    // value may be joined ("-p8080") or the next word ("-p 8080").
    std::optional<std::string> service(ServiceKind kind, const std::vector<std::string>& w, int line) {
        Service s;
        s.kind = kind;
        s.line = line;
        s.auth = auth;
        s.maxconn = maxconn;
        bool have_port = false, have_listen = false;
        for (size_t i = 1; i < w.size(); ++i) {
            std::string_view o = w[i];
            if (o.size() < 2 || o[0] != '-') return "unexpected word: " + std::string(o);
            if (o == "-4") { s.family = Family::V4; continue; }
            if (o == "-6") { s.family = Family::V6; continue; }
            if (o == "-46") { s.family = Family::V46; continue; }
            if (o == "-64") { s.family = Family::V64; continue; }
            if (o == "-n" || o == "-a") continue;  // no NTLM, anonymous: we never add headers anyway
            char opt = o[1];
            // Only the second character selects the option, so "-pfoo" reads as -p with value
            // "foo".
            if (opt != 'p' && opt != 'i' && opt != 'e') return "unsupported option: " + std::string(o);
            std::string_view val = o.substr(2);
            if (val.empty()) {
                if (i + 1 >= w.size()) return std::string("option -") + opt + " needs a value";
                val = w[++i];
            }
            if (opt == 'p') {
                auto p = parse_port(val);
                if (!p) return "not a port: " + std::string(val);
                s.listen.port = *p;
                have_port = true;
            } else {
                auto ip = parse_ip(val);
                if (!ip) return "not an IP address: " + std::string(val);
                if (opt == 'i') {
                    s.listen.ip = *ip;
                    have_listen = true;
                } else if (ip->v6) {
                    if (s.exit6) return "more than one IPv6 exit address";
                    s.exit6 = *ip;
                } else {
                    if (s.exit4) return "more than one IPv4 exit address";
                    s.exit4 = *ip;
                }
            }
        }
        // Without -p, HTTP listens on 3128 and SOCKS on 1080.
        if (!have_port) s.listen.port = kind == ServiceKind::Http ? 3128 : 1080;
        (void)have_listen;  // default: every IPv4 address, as 3proxy does
        // Counted before the keep filter, so service_count and max_maxconn cover every service of
        // the file, including those this process drops.
        ++cfg.service_count;
        cfg.max_maxconn = std::max(cfg.max_maxconn, s.maxconn);
        // A listen address and port always falls to the same share, so a filtered parse still finds
        // every address used twice among the services it keeps.
        if (keep && !keep(s.listen)) return std::nullopt;
        // The first line to use an address and port is remembered; a later duplicate is an error
        // that names that first line.
        auto [it, added] = listen_lines.try_emplace(ListenKey{s.listen.ip, s.listen.port}, line);
        if (!added)
            return format_endpoint(s.listen) + " is already used by the service on line " + std::to_string(it->second);
        // Consecutive services with no rule change in between share one snapshot.
        if (!snapshot) snapshot = std::make_shared<const RuleSet>(RuleSet{rules});
        s.rules = snapshot;
        if (sink) sink(s);
        else cfg.services.push_back(std::move(s));
        return std::nullopt;
    }

    // need(n) counts the directive itself: need(2) means exactly one value.
    std::optional<std::string> directive(const std::vector<std::string>& w, int line) {
        const std::string& d = w[0];
        auto need = [&](size_t n) { return w.size() == n; };
        if (d == "daemon") {
            if (!need(1)) return "daemon takes no value";
            cfg.daemon = true;
        } else if (d == "pidfile") {
            if (!need(2)) return "pidfile takes one file name";
            cfg.pidfile = w[1];
            cfg.pidfile_line = line;
        } else if (d == "nserver") {
            if (!need(2)) return "nserver takes one address";
            auto e = parse_nserver(w[1]);
            if (!e) return "not a name server address: " + w[1];
            cfg.nservers.push_back(*e);
        } else if (d == "nscache" || d == "nscache6") {
            if (!need(2)) return d + " takes one number";
            auto n = parse_u32(w[1]);
            if (!n) return "not a number: " + w[1];
            cfg.nscache = *n;
        } else if (d == "maxconn") {
            if (!need(2)) return "maxconn takes one number";
            auto n = parse_u32(w[1]);
            // Zero is refused; the value only reaches services on later lines.
            if (!n || *n == 0) return "not a positive number: " + w[1];
            maxconn = *n;
        } else if (d == "timeouts") {
            if (w.size() < 2 || w.size() > 11) return "timeouts takes one to ten numbers";
            std::vector<uint32_t> t;
            for (size_t i = 1; i < w.size(); ++i) {
                auto n = parse_u32(w[i]);
                if (!n || *n == 0) return "not a positive number: " + w[i];
                t.push_back(*n);
            }
            // Positions as in 3proxy: ..., string long (3), connection long (5), DNS (6), chain (7).
            if (t.size() > 3) cfg.timeouts.handshake = t[3];
            if (t.size() > 5) cfg.timeouts.idle = t[5];
            if (t.size() > 6) cfg.timeouts.dns = t[6];
            if (t.size() > 7) cfg.timeouts.connect = t[7];
        } else if (d == "log") {
            if (w.size() > 2) return "log takes one file name (rotation is not supported)";
            cfg.log_on = true;
            // "log" without a file name leaves log_file empty.
            cfg.log_file = w.size() == 2 ? w[1] : "";
            cfg.log_line = line;
        } else if (d == "logformat") {
            if (!need(2)) return "logformat takes one format text";
            cfg.logformat = w[1];
        } else if (d == "auth") {
            if (!need(2)) return "auth takes one of none, iponly, strong";
            if (w[1] == "none") auth = AuthMode::None;
            else if (w[1] == "iponly") auth = AuthMode::IpOnly;
            else if (w[1] == "strong") auth = AuthMode::Strong;
            else return "unsupported auth type: " + w[1];
        } else if (d == "users") {
            // The password is everything after the second colon, so "bob:CL:a:b" gives password
            // "a:b"; a repeated name overwrites the earlier password in the map.
            if (w.size() < 2) return "users needs at least one name:CL:password";
            for (size_t i = 1; i < w.size(); ++i) {
                auto c1 = w[i].find(':');
                if (c1 == std::string::npos || c1 == 0) return "not name:CL:password: " + w[i];
                auto c2 = w[i].find(':', c1 + 1);
                if (c2 == std::string::npos) return "not name:CL:password: " + w[i];
                auto type = std::string_view(w[i]).substr(c1 + 1, c2 - c1 - 1);
                if (type != "CL") return "only clear-text passwords (CL) are supported: " + w[i].substr(0, c1);
                if (user_sink) user_sink(std::string_view(w[i]).substr(0, c1), std::string_view(w[i]).substr(c2 + 1));
                else cfg.users[w[i].substr(0, c1)] = w[i].substr(c2 + 1);
            }
        } else if (d == "allow" || d == "deny") {
            return rule(d == "allow", w);
        } else if (d == "flush") {
            if (!need(1)) return "flush takes no value";
            // Services already read keep their snapshot. clear() leaves the moved-from vector in a
            // known empty state.
            before_flush = std::move(rules);
            rules.clear();
            snapshot.reset();
        } else if (d == "proxy") {
            return service(ServiceKind::Http, w, line);
        } else if (d == "socks") {
            return service(ServiceKind::Socks, w, line);
        } else {
            return "unknown directive: " + d;
        }
        return std::nullopt;
    }
};

}  // namespace

std::expected<Config, ConfigError> parse_config(
    std::string_view text, std::string_view file_name, const std::function<bool(const Endpoint&)>& keep,
    const std::function<void(const Service&)>& sink,
    const std::function<void(std::string_view, std::string_view)>& user_sink) {
    Parser p;
    p.cfg.file = std::string(file_name);
    p.keep = keep;
    p.sink = sink;
    p.user_sink = user_sink;
    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size() || (pos == text.size() && line_no == 0)) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        ++line_no;
        // Without a newline, pos is set past the end so that the loop condition fails.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.find('\0') != std::string_view::npos) return std::unexpected(ConfigError{line_no, "NUL byte in line"});
        auto words = split_words(line);
        if (!words) return std::unexpected(ConfigError{line_no, words.error()});
        // A line is a comment only when its first word starts with '#': a '#' after a directive is
        // just another word.
        if (words->empty() || (*words)[0].starts_with('#')) continue;
        if (auto err = p.directive(*words, line_no)) return std::unexpected(ConfigError{line_no, *err});
    }
    // The error is reported at the last line read.
    if (p.cfg.service_count == 0) return std::unexpected(ConfigError{line_no, "no proxy or socks service"});
    return std::move(p.cfg);
}

std::string format_config_error(std::string_view file_name, const ConfigError& e) {
    return std::string(file_name) + ":" + std::to_string(e.line) + ": " + e.message;
}

namespace {
// "*.example.com" matches "a.example.com" and "x.y.example.com" but not "example.com", which is no
// longer than the suffix ".example.com"; a '*' anywhere else is compared literally.
bool name_matches(std::string_view pattern, std::string_view name) {
    if (pattern == "*") return true;
    if (pattern.starts_with("*.")) {
        auto suffix = pattern.substr(1);  // ".example.com"
        return name.size() > suffix.size() && name.ends_with(suffix);
    }
    return pattern == name;
}
}  // namespace

namespace {
// Checks every field of a rule except the targets. A rule that lists users never matches an empty
// user.
bool head_matches(const Rule& r, std::string_view user, const IpAddr& source, uint16_t port) {
    if (!r.users.empty() && (user.empty() || std::find(r.users.begin(), r.users.end(), user) == r.users.end()))
        return false;
    if (!r.sources.empty() &&
        std::none_of(r.sources.begin(), r.sources.end(), [&](const Prefix& p) { return prefix_contains(p, source); }))
        return false;
    if (!r.ports.empty() &&
        std::none_of(r.ports.begin(), r.ports.end(), [&](const PortRange& p) { return port >= p.lo && port <= p.hi; }))
        return false;
    return true;
}
}  // namespace

bool access_possible(const RuleSet* rs, std::string_view user, const IpAddr& source, uint16_t port) {
    if (!rs || rs->rules.empty()) return true;
    for (const auto& rp : rs->rules) {
        const Rule& r = *rp;
        if (!head_matches(r, user, source, port)) continue;
        if (r.allow) return true;
        if (r.any_target) return false;
    }
    return false;
}

// Target prefixes are tested against the address even when a name was asked for; name patterns are
// tried only when the name is non-empty, so a literal IP never matches a name rule.
bool access_allowed(const RuleSet* rs, const AccessQuery& q) {
    if (!rs || rs->rules.empty()) return true;
    for (const auto& rp : rs->rules) {
        const Rule& r = *rp;
        if (!r.users.empty() &&
            (q.user.empty() || std::find(r.users.begin(), r.users.end(), q.user) == r.users.end()))
            continue;
        if (!r.sources.empty() && std::none_of(r.sources.begin(), r.sources.end(),
                                               [&](const Prefix& p) { return prefix_contains(p, q.source); }))
            continue;
        if (!r.any_target) {
            bool hit = std::any_of(r.target_nets.begin(), r.target_nets.end(),
                                   [&](const Prefix& p) { return prefix_contains(p, q.target); });
            if (!hit && !q.target_name.empty())
                hit = std::any_of(r.target_names.begin(), r.target_names.end(),
                                  [&](const std::string& n) { return name_matches(n, q.target_name); });
            if (!hit) continue;
        }
        if (!r.ports.empty() && std::none_of(r.ports.begin(), r.ports.end(), [&](const PortRange& p) {
                return q.port >= p.lo && q.port <= p.hi;
            }))
            continue;
        return r.allow;
    }
    return false;
}

}  // namespace qjd
