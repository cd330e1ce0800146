/*
 * Serializes a configuration into one flat buffer for the workers and rebuilds a Config for one
 * worker from it. ShareWriter gathers the globals, the users and, for each worker, a stream of
 * rules records ('R') and service records ('S'), where services in a row that hold the same
 * RuleSet pointer share one rules record. size() gives the bytes write_to() needs, and write_to()
 * empties the users and parts as it copies them, calling released after each one. read_share()
 * checks every section's bounds, parses a rules record only when a service needs it, and reuses
 * running or preceding rules that serialize the same. Out and In are the matching writer and
 * reader, and their field order must agree.
 */
#include "share.hpp"

#include "users.hpp"

#include <cstring>

namespace qjd {
namespace {

constexpr uint32_t kMagic = 0x71736831;  // "qsh1"

// Appends to the referenced string; numbers are copied in host byte order with no padding, and In
// reads them back the same way.
struct Out {
    std::string& b;
    void u8(uint8_t v) { b.push_back(char(v)); }
    void u16(uint16_t v) { raw(&v, sizeof v); }
    void u32(uint32_t v) { raw(&v, sizeof v); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void raw(const void* p, size_t n) { b.append(static_cast<const char*>(p), n); }
    // A string is a 32-bit length followed by its bytes, with no terminator.
    void str(std::string_view s) {
        u32(uint32_t(s.size()));
        b.append(s);
    }
    // One flag byte, then 4 address bytes for IPv4 or 16 for IPv6.
    void ip(const IpAddr& a) {
        u8(a.v6);
        raw(a.b.data(), a.v6 ? 16 : 4);
    }
    void opt_ip(const std::optional<IpAddr>& a) {
        u8(a.has_value());
        if (a) ip(*a);
    }
    void endpoint(const Endpoint& e) {
        ip(e.ip);
        u16(e.port);
    }
    void prefixes(const std::vector<Prefix>& v) {
        u32(uint32_t(v.size()));
        for (const auto& p : v) {
            ip(p.addr);
            u8(uint8_t(p.bits));
        }
    }
    void strs(const std::vector<std::string>& v) {
        u32(uint32_t(v.size()));
        for (const auto& s : v) str(s);
    }
};

// Reads what Out wrote; any read past the end sets `bad` and yields zeros.
struct In {
    std::string_view d;
    bool bad = false;
    // Once bad is set, every later read fails too, so a caller may read a whole record and check
    // bad once at the end.
    bool take(void* p, size_t n) {
        if (bad || d.size() < n) {
            bad = true;
            std::memset(p, 0, n);
            return false;
        }
        std::memcpy(p, d.data(), n);
        d.remove_prefix(n);
        return true;
    }
    template <class T> T num() {
        T v{};
        take(&v, sizeof v);
        return v;
    }
    uint8_t u8() { return num<uint8_t>(); }
    uint16_t u16() { return num<uint16_t>(); }
    uint32_t u32() { return num<uint32_t>(); }
    uint64_t u64() { return num<uint64_t>(); }
    // The view points into the buffer being read, so it stays valid only as long as that buffer
    // does.
    std::string_view str() {
        uint32_t n = u32();
        if (bad || d.size() < n) {
            bad = true;
            return {};
        }
        auto s = d.substr(0, n);
        d.remove_prefix(n);
        return s;
    }
    IpAddr ip() {
        IpAddr a;
        a.v6 = u8() != 0;
        take(a.b.data(), a.v6 ? 16 : 4);
        return a;
    }
    std::optional<IpAddr> opt_ip() {
        if (!u8()) return std::nullopt;
        return ip();
    }
    Endpoint endpoint() {
        Endpoint e;
        e.ip = ip();
        e.port = u16();
        return e;
    }
    // A count of records of at least `min_size` bytes each that the rest of the buffer can hold.
    uint32_t count(size_t min_size) {
        uint32_t n = u32();
        // Rejects counts the remaining bytes cannot hold before anything is allocated: with 10
        // bytes left, a count of 2 six-byte prefixes needs 12 and sets bad.
        if (size_t(n) * min_size > d.size()) bad = true;
        return bad ? 0 : n;
    }
    std::vector<Prefix> prefixes() {
        // 6 bytes is the smallest prefix: the flag, four address bytes and the bit count.
        std::vector<Prefix> v(count(6));
        for (auto& p : v) {
            p.addr = ip();
            p.bits = u8();
        }
        return v;
    }
    std::vector<std::string> strs() {
        // 4 bytes is the smallest string, its length field alone.
        std::vector<std::string> v(count(4));
        for (auto& s : v) s = std::string(str());
        return v;
    }
};

void write_rules(Out& o, const RuleSet* rs) {
    // A null RuleSet is written as an empty one, and the reader cannot tell the two apart.
    o.u32(rs ? uint32_t(rs->rules.size()) : 0);
    if (!rs) return;
    for (const auto& rp : rs->rules) {
        const Rule& r = *rp;
        o.u8(r.allow);
        o.strs(r.users);
        o.prefixes(r.sources);
        o.u8(r.any_target);
        o.prefixes(r.target_nets);
        o.strs(r.target_names);
        o.u32(uint32_t(r.ports.size()));
        for (const auto& p : r.ports) {
            o.u16(p.lo);
            o.u16(p.hi);
        }
    }
}

// A rule that `like` (the rules of the service before) holds the same at the same place is taken from it,
// as the parser does.
std::shared_ptr<const RuleSet> read_rules(In& in, const RuleSet* like) {
    auto rs = std::make_shared<RuleSet>();
    // The count is checked against at least 8 bytes per rule before the vector is sized.
    rs->rules.resize(in.count(8));
    for (size_t i = 0; i < rs->rules.size(); ++i) {
        Rule r;
        r.allow = in.u8() != 0;
        r.users = in.strs();
        r.sources = in.prefixes();
        r.any_target = in.u8() != 0;
        r.target_nets = in.prefixes();
        r.target_names = in.strs();
        r.ports.resize(in.count(4));
        for (auto& p : r.ports) {
            p.lo = in.u16();
            p.hi = in.u16();
        }
        // Reusing the earlier Rule object keeps the same pointer for a rule that did not change.
        if (like && i < like->rules.size() && *like->rules[i] == r) rs->rules[i] = like->rules[i];
        else rs->rules[i] = std::make_shared<const Rule>(std::move(r));
    }
    return rs;
}

}  // namespace

// Each worker gets its own part, service count and last rules pointer.
ShareWriter::ShareWriter(size_t workers) : parts_(workers), counts_(workers), last_rules_(workers) {}

void ShareWriter::add(size_t worker, const Service& s) {
    // at() throws for a worker index outside the count given to the constructor.
    Out o{parts_.at(worker)};
    // A new rules record starts each part and follows every change of RuleSet pointer, so services
    // in a row that share one RuleSet also share one record.
    if (o.b.empty() || last_rules_[worker] != s.rules) {
        // Its length first, so that a reader can hold the record as bytes and read it only when needed.
        o.u8('R');
        size_t at = o.b.size();
        // This placeholder for the length is patched once the rules are written: if they take 40
        // bytes, n is the size past the placeholder, 40.
        o.u32(0);
        write_rules(o, s.rules.get());
        uint32_t n = uint32_t(o.b.size() - at - 4);
        std::memcpy(o.b.data() + at, &n, sizeof n);
        last_rules_[worker] = s.rules;
    }
    // counts_ counts services only, not rules records.
    ++counts_[worker];
    o.u8('S');
    o.u8(uint8_t(s.kind));
    o.u8(uint8_t(s.family));
    o.u8(uint8_t(s.auth));
    o.endpoint(s.listen);
    o.opt_ip(s.exit4);
    o.opt_ip(s.exit6);
    o.u32(s.maxconn);
    o.u32(uint32_t(s.line));
}

void ShareWriter::set_globals(const Config& c) {
    // The fields are written in the order read_share reads them.
    globals_.clear();
    Out o{globals_};
    o.str(c.file);
    o.u8(c.daemon);
    o.str(c.pidfile);
    o.u32(uint32_t(c.pidfile_line));
    o.u32(uint32_t(c.nservers.size()));
    for (const auto& e : c.nservers) o.endpoint(e);
    o.u32(c.nscache);
    o.u8(c.log_on);
    o.str(c.log_file);
    o.u32(uint32_t(c.log_line));
    o.str(c.logformat);
    o.u32(c.timeouts.handshake);
    o.u32(c.timeouts.idle);
    o.u32(c.timeouts.dns);
    o.u32(c.timeouts.connect);
    o.u64(c.service_count);
    o.u32(c.max_maxconn);
}

void ShareWriter::add_user(std::string_view name, std::string_view pass) {
    // The offset of each user record is kept, so settle_users can drop entries by offset without
    // touching the bytes.
    user_at_.push_back(uint32_t(users_.size()));
    Out o{users_};
    o.str(name);
    o.str(pass);
    users_settled_ = false;
}

void ShareWriter::add_users(const std::map<std::string, std::string, std::less<>>& users) {
    for (const auto& [name, pass] : users) add_user(name, pass);
}

void ShareWriter::settle_users() {
    if (users_settled_) return;
    // Reads the length-prefixed name stored at a record's offset.
    auto name_at = [this](uint32_t at) {
        uint32_t n;
        std::memcpy(&n, users_.data() + at, sizeof n);
        return std::string_view(users_).substr(at + 4, n);
    };
    // Only the offset list changes; the bytes in users_ stay as written.
    keep_last_of_each_name(user_at_, name_at);
    users_settled_ = true;
}

// Layout: magic, worker count, then (offset, size) of the globals, the users and each worker's part, then
// those sections one after the other.
namespace {
// A user record is two length-prefixed strings: 4 + name + 4 + password bytes.
size_t user_size(std::string_view users, uint32_t at) {
    uint32_t n, m;
    std::memcpy(&n, users.data() + at, sizeof n);
    std::memcpy(&m, users.data() + at + 4 + n, sizeof m);
    return 8 + size_t(n) + m;
}
}  // namespace

size_t ShareWriter::users_section() {
    settle_users();
    // 4 bytes for the user count that write_to puts before the records.
    size_t n = 4;
    for (uint32_t at : user_at_) n += user_size(users_, at);
    return n;
}

size_t ShareWriter::size() {
    // 8 bytes for the magic and the worker count, then 16 bytes (offset and size) per section: the
    // globals, the users and one per worker. Each part also carries its 4-byte service count. With
    // two workers the header alone is 72 bytes.
    size_t n = 8 + 16 * (2 + parts_.size()) + globals_.size() + users_section();
    for (const auto& p : parts_) n += 4 + p.size();
    return n;
}

// out must hold at least size() bytes, and size() must be taken before this call, because the
// users and parts are emptied as they are copied.
void ShareWriter::write_to(char* out, const std::function<void()>& released) {
    std::string head;
    Out h{head};
    h.u32(kMagic);
    h.u32(uint32_t(parts_.size()));
    size_t users_size = users_section();
    // Sections start right after the header and follow in its order, each offset being the
    // previous offset plus that section's size.
    size_t at = 8 + 16 * (2 + parts_.size());
    h.u64(at);
    h.u64(globals_.size());
    at += globals_.size();
    h.u64(at);
    h.u64(users_size);
    at += users_size;
    for (const auto& p : parts_) {
        h.u64(at);
        h.u64(4 + p.size());
        at += 4 + p.size();
    }
    char* w = out;
    auto put = [&w](std::string_view s) {
        std::memcpy(w, s.data(), s.size());
        w += s.size();
    };
    put(head);
    put(globals_);
    uint32_t count = uint32_t(user_at_.size());
    put(std::string_view(reinterpret_cast<const char*>(&count), sizeof count));
    for (uint32_t u : user_at_) put(std::string_view(users_).substr(u, user_size(users_, u)));
    // Swapping with an empty object releases the memory, not just the contents; released is called
    // after each section is freed.
    std::string().swap(users_);
    std::vector<uint32_t>().swap(user_at_);
    if (released) released();
    for (size_t i = 0; i < parts_.size(); ++i) {
        put(std::string_view(reinterpret_cast<const char*>(&counts_[i]), sizeof counts_[i]));
        put(parts_[i]);
        std::string().swap(parts_[i]);
        if (released) released();
    }
}

bool read_share(std::string_view data, size_t worker, Config& cfg, const RunningRules& running) {
    In head{data};
    // The worker count must exceed worker, so valid indexes run from 0 to the count minus one.
    if (head.u32() != kMagic || head.u32() <= worker || head.bad) return false;
    bool whole = true;
    auto section = [&](size_t i) -> std::string_view {
        // The (offset, size) pair of section i sits at 8 + 16 * i; a header too short for it
        // leaves h bad.
        In h{data.substr(std::min(data.size(), 8 + 16 * i))};
        uint64_t off = h.u64(), n = h.u64();
        // The size is compared with what remains after off, so off + n is never computed and
        // cannot overflow: with 100 bytes, off 90 and n 20 fail because only 10 bytes remain.
        if (h.bad || off > data.size() || n > data.size() - off) {
            whole = false;
            return {};
        }
        return data.substr(off, n);
    };
    std::string_view globals = section(0), users = section(1), part = section(2 + worker);
    if (!whole) return false;
    In g{globals};
    cfg = Config{};
    cfg.file = std::string(g.str());
    cfg.daemon = g.u8() != 0;
    cfg.pidfile = std::string(g.str());
    cfg.pidfile_line = int(g.u32());
    // 7 bytes is the smallest endpoint: the flag, four address bytes and a two-byte port.
    cfg.nservers.resize(g.count(7));
    for (auto& e : cfg.nservers) e = g.endpoint();
    cfg.nscache = g.u32();
    cfg.log_on = g.u8() != 0;
    cfg.log_file = std::string(g.str());
    cfg.log_line = int(g.u32());
    cfg.logformat = std::string(g.str());
    cfg.timeouts.handshake = g.u32();
    cfg.timeouts.idle = g.u32();
    cfg.timeouts.dns = g.u32();
    cfg.timeouts.connect = g.u32();
    cfg.service_count = size_t(g.u64());
    cfg.max_maxconn = g.u32();
    if (g.bad) return false;

    {
        In u{users};
        // The users are walked once here so the callback below can read them without checks; an
        // empty section lacks even the count.
        uint32_t n = u.count(8);
        for (uint32_t i = 0; i < n && !u.bad; ++i) {
            u.str();
            u.str();
        }
        if (u.bad || users.empty()) return false;
    }
    // The callback holds a view into data, so data must outlive cfg.user_source.
    cfg.user_source = [users](const std::function<void(std::string_view, std::string_view)>& each) {
        In u{users};
        uint32_t n = u.u32();
        for (uint32_t i = 0; i < n; ++i) {
            auto name = u.str();
            auto pass = u.str();
            each(name, pass);
        }
    };

    In p{part};
    // This reads the service count written at the start of the part; the records are then read
    // until the part ends.
    cfg.services.reserve(p.count(1));
    std::string_view group;                // the last rules record, as written
    std::shared_ptr<const RuleSet> rules;  // that record read, once a service needed it
    std::string running_bytes;
    while (!p.d.empty() && !p.bad) {
        uint8_t tag = p.u8();
        if (tag == 'R') {
            // A rules record is kept as raw bytes and parsed only when a service below needs it.
            group = p.str();
            rules.reset();
            continue;
        }
        // A service before any rules record, or an unknown tag, rejects the whole share.
        if (tag != 'S' || group.data() == nullptr) return false;
        Service s;
        s.kind = ServiceKind(p.u8());
        s.family = Family(p.u8());
        s.auth = AuthMode(p.u8());
        s.listen = p.endpoint();
        s.exit4 = p.opt_ip();
        s.exit6 = p.opt_ip();
        s.maxconn = p.u32();
        s.line = int(p.u32());
        if (running) {
            // If the rules now running on this listen address serialize to the same bytes, that
            // RuleSet object is kept, so an unchanged service keeps its rules object.
            if (auto now = running(s.listen)) {
                running_bytes.clear();
                Out o{running_bytes};
                write_rules(o, now.get());
                if (running_bytes == group) s.rules = std::move(now);
            }
        }
        if (!s.rules) {
            if (!rules) {
                In r{group};
                // The previous service's rules lend their equal Rule objects to the new set.
                rules = read_rules(r, cfg.services.empty() ? nullptr : cfg.services.back().rules.get());
                // A rules record must be read down to its last byte.
                if (r.bad || !r.d.empty()) return false;
            }
            s.rules = rules;
        }
        cfg.services.push_back(std::move(s));
    }
    // A record cut short at the end leaves p bad and rejects the share.
    return !p.bad;
}

}  // namespace qjd
