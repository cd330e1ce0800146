/*
 * Turns hosts-file and resolv.conf text into a name table and a server list, and builds and checks
 * DNS packets, all without any I/O. The two text readers share for_lines, which splits at newlines
 * and cuts each line at '#', and words, which splits on blanks. The packet code shares read_name
 * and the big-endian readers. parse_response accepts only a packet that echoes the id, name and
 * type given to build_query, so the caller must keep those three from the query it sent.
 */
#include "dns.hpp"

#include <cctype>
#include <cstring>

namespace qjd::dns {
namespace {

// Names are stored lower-case, so entries that differ only in case land in one table slot.
std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// CR counts as a blank, so a CRLF line such as "a  b\r" gives just "a" and "b"; a line of blanks
// gives no words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t s = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > s) out.push_back(line.substr(s, i - s));
    }
    return out;
}

template <class F>
void for_lines(std::string_view text, F f) {
    // A last line without a newline is still passed on; an empty text makes no calls.
    size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (auto h = line.find('#'); h != std::string_view::npos) line = line.substr(0, h);
        f(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

// Reads a possibly compressed name at `off`; returns the offset after it in the original position.
bool read_name(std::string_view pkt, size_t off, std::string& out, size_t& next) {
    out.clear();
    bool jumped = false;
    int hops = 0;
    while (true) {
        if (off >= pkt.size()) return false;
        uint8_t len = uint8_t(pkt[off]);
        // Top two bits set marks a compression pointer: a 14-bit offset made from this byte and
        // the next, so 0xc0 0x0c jumps to offset 12.
        if ((len & 0xc0) == 0xc0) {
            // The hop count stops pointer loops: the 33rd pointer fails the whole name.
            if (off + 1 >= pkt.size() || ++hops > 32) return false;
            // `next` is set only at the first pointer, so the caller resumes after those two bytes
            // rather than after the name they point to.
            if (!jumped) next = off + 2;
            jumped = true;
            off = ((len & 0x3f) << 8) | uint8_t(pkt[off + 1]);
            continue;
        }
        // Label types 0x40 and 0x80 are refused.
        if (len & 0xc0) return false;
        if (len == 0) {
            if (!jumped) next = off + 1;
            return true;
        }
        // The name built so far, dots included, may not pass 255 characters.
        if (off + 1 + len > pkt.size() || out.size() + len + 1 > 255) return false;
        if (!out.empty()) out += '.';
        out.append(pkt.substr(off + 1, len));
        off += 1 + len;
    }
}

// Both readers assume the caller has already checked that the bytes are inside the packet.
uint16_t be16(std::string_view p, size_t off) { return uint16_t((uint8_t(p[off]) << 8) | uint8_t(p[off + 1])); }
uint32_t be32(std::string_view p, size_t off) {
    return (uint32_t(uint8_t(p[off])) << 24) | (uint32_t(uint8_t(p[off + 1])) << 16) |
           (uint32_t(uint8_t(p[off + 2])) << 8) | uint8_t(p[off + 3]);
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// Lines with fewer than two words, or whose first word is not an address, are skipped. Every
// further word is a name mapped to that address, and a name keeps at most 16 addresses.
Hosts parse_hosts(std::string_view text) {
    Hosts h;
    for_lines(text, [&](std::string_view line) {
        auto w = words(line);
        if (w.size() < 2) return;
        auto ip = parse_ip(w[0]);
        if (!ip) return;
        for (size_t i = 1; i < w.size(); ++i) {
            auto& v = h[lower(w[i])];
            if (v.size() < 16) v.push_back(*ip);
        }
    });
    return h;
}

// Only "nameserver" lines count. At most three servers are kept, all on port 53.
std::vector<Endpoint> parse_resolv_conf(std::string_view text) {
    std::vector<Endpoint> out;
    for_lines(text, [&](std::string_view line) {
        // ';' also starts a comment here, besides the '#' that for_lines removes.
        if (auto s = line.find(';'); s != std::string_view::npos) line = line.substr(0, s);
        auto w = words(line);
        if (w.size() >= 2 && w[0] == "nameserver") {
            auto pct = w[1].find('%');  // fe80::1%eth0: the zone cannot be used by a connected UDP socket here
            if (pct != std::string_view::npos) return;
            if (auto ip = parse_ip(w[1]); ip && out.size() < 3) out.push_back(Endpoint{*ip, 53});
        }
    });
    return out;
}

// Header: the id, flags with only RD set, QDCOUNT 1 and zero counts, 12 bytes in all. Labels
// follow with a length byte each, so "a.bc" becomes 1 'a' 2 'b' 'c' 0, then type and class IN.
std::string build_query(uint16_t id, std::string_view name, uint16_t qtype) {
    if (name.empty() || name.size() > 253) return {};
    // One trailing dot is dropped, so "." alone becomes empty and fails at the label check.
    if (name.back() == '.') name.remove_suffix(1);
    std::string q;
    q += char(id >> 8);
    q += char(id & 0xff);
    q += char(0x01);  // RD
    q += char(0x00);
    q += std::string("\0\1\0\0\0\0\0\0", 8);  // QDCOUNT 1
    size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label (a leading dot or "a..b") or one longer than 63 makes the whole query
        // empty.
        if (label.empty() || label.size() > 63) return {};
        q += char(label.size());
        q.append(label);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    q += char(0);
    q += char(qtype >> 8);
    q += char(qtype & 0xff);
    q += char(0);
    q += char(1);  // IN
    return q;
}

std::optional<Answer> parse_response(std::string_view pkt, uint16_t id, std::string_view name, uint16_t qtype) {
    if (pkt.size() < 12) return std::nullopt;
    if (be16(pkt, 0) != id) return std::nullopt;
    uint8_t flags1 = uint8_t(pkt[2]), flags2 = uint8_t(pkt[3]);
    if (!(flags1 & 0x80)) return std::nullopt;  // not a response
    uint16_t qd = be16(pkt, 4), an = be16(pkt, 6);
    if (qd != 1) return std::nullopt;
    std::string qname;
    size_t off = 12;
    // `off` is both the start and the result, so afterwards it points past the question name.
    if (!read_name(pkt, off, qname, off)) return std::nullopt;
    if (off + 4 > pkt.size()) return std::nullopt;
    std::string_view want = name;
    if (!want.empty() && want.back() == '.') want.remove_suffix(1);
    // The echoed question must match the asked name case-insensitively (trailing dot ignored), the
    // asked type and class IN.
    if (!same_name(qname, want) || be16(pkt, off) != qtype || be16(pkt, off + 2) != 1) return std::nullopt;
    off += 4;
    Answer a;
    a.rcode = flags2 & 0x0f;
    a.truncated = flags1 & 0x02;
    a.ttl = UINT32_MAX;
    std::string rname;
    // A record that does not fit stops the walk but keeps the addresses already taken.
    for (uint16_t i = 0; i < an; ++i) {
        if (!read_name(pkt, off, rname, off)) break;
        if (off + 10 > pkt.size()) break;
        uint16_t type = be16(pkt, off), cls = be16(pkt, off + 2);
        uint32_t ttl = be32(pkt, off + 4);
        uint16_t rdlen = be16(pkt, off + 8);
        off += 10;
        if (off + rdlen > pkt.size()) break;
        // Records of other types, such as CNAME, and records of the wrong length are stepped over
        // by rdlen.
        if (cls == 1 && type == qtype && ((type == kTypeA && rdlen == 4) || (type == kTypeAAAA && rdlen == 16))) {
            IpAddr ip;
            ip.v6 = type == kTypeAAAA;
            std::memcpy(ip.b.data(), pkt.data() + off, rdlen);
            a.addrs.push_back(unmap(ip));
            if (ttl < a.ttl) a.ttl = ttl;
        }
        off += rdlen;
    }
    // With no address the TTL is 0, not the UINT32_MAX it started at.
    if (a.addrs.empty()) a.ttl = 0;
    return a;
}

}  // namespace qjd::dns
