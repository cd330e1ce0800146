/*
 * Parses the client messages of a SOCKS5 exchange from the start of a buffer and builds the
 * server's reply to a request. Each parser leaves status NeedMore while the buffer cannot yet hold
 * the whole message. It sets Bad on a field it rejects, and otherwise sets Ok with size as the
 * bytes consumed, so the caller can erase that prefix and parse the next message from the rest.
 * Bytes after size are never read.
 */
#include "socks.hpp"

#include <cctype>
#include <cstring>

namespace qjd::socks {

Greeting parse_greeting(std::string_view b) {
    Greeting g;
    // Fewer than two bytes leave the status at NeedMore; the version is only checked once both
    // bytes are there.
    if (b.size() < 2) return g;
    if (uint8_t(b[0]) != 5) {
        g.status = ParseStatus::Bad;
        return g;
    }
    size_t n = uint8_t(b[1]);
    if (b.size() < 2 + n) return g;
    for (size_t i = 0; i < n; ++i) {
        uint8_t m = uint8_t(b[2 + i]);
        if (m == kMethodNone) g.offers_none = true;
        if (m == kMethodUserPass) g.offers_userpass = true;
    }
    // For example, 05 02 00 02 gives size 4 with both offers set; unknown methods are skipped.
    g.size = 2 + n;
    // A greeting that offers no method at all is rejected, though its size is still set.
    g.status = n == 0 ? ParseStatus::Bad : ParseStatus::Ok;
    return g;
}

UserPass parse_userpass(std::string_view b) {
    UserPass u;
    if (b.size() < 2) return u;
    // The sub-negotiation has its own version, 1, not the SOCKS version 5.
    if (uint8_t(b[0]) != 1) {
        u.status = ParseStatus::Bad;
        return u;
    }
    size_t ulen = uint8_t(b[1]);
    // The password length sits right after the name, so for the name "ab" five bytes are needed
    // before it can be read.
    if (b.size() < 2 + ulen + 1) return u;
    size_t plen = uint8_t(b[2 + ulen]);
    if (b.size() < 3 + ulen + plen) return u;
    u.user.assign(b.substr(2, ulen));
    u.pass.assign(b.substr(3 + ulen, plen));
    u.size = 3 + ulen + plen;
    u.status = ParseStatus::Ok;
    return u;
}

Request parse_request(std::string_view b) {
    Request r;
    // Five bytes reach the domain length byte, the last fixed-position field any address type
    // needs.
    if (b.size() < 5) return r;
    // The third byte is reserved and must be zero.
    if (uint8_t(b[0]) != 5 || b[2] != 0) {
        r.status = ParseStatus::Bad;
        return r;
    }
    r.command = uint8_t(b[1]);
    r.atyp = uint8_t(b[3]);
    size_t addr_len = 0, off = 4;
    switch (r.atyp) {
    case 1: addr_len = 4; break;
    case 4: addr_len = 16; break;
    case 3:
        addr_len = uint8_t(b[4]);
        off = 5;
        if (addr_len == 0) {
            r.status = ParseStatus::Bad;
            return r;
        }
        break;
    default:
        r.status = ParseStatus::Bad;
        return r;
    }
    // For example, IPv4 needs 4+4+2 = 10 bytes, and the domain "a.io" needs 5+4+2 = 11.
    if (b.size() < off + addr_len + 2) return r;
    auto addr = b.substr(off, addr_len);
    if (r.atyp == 3) {
        r.host.assign(addr);
        for (auto& c : r.host) {
            auto uc = static_cast<unsigned char>(c);
            // Space, control bytes, DEL and any non-ASCII byte make the request Bad; every other
            // byte is lowercased in place.
            if (uc <= 0x20 || uc >= 0x7f) {
                r.status = ParseStatus::Bad;
                return r;
            }
            c = static_cast<char>(std::tolower(uc));
        }
    } else {
        r.ip.v6 = r.atyp == 4;
        std::memcpy(r.ip.b.data(), addr.data(), addr_len);
        r.ip = unmap(r.ip);
    }
    // The port is big-endian: 1F 90 gives 8080.
    r.port = static_cast<uint16_t>((uint8_t(b[off + addr_len]) << 8) | uint8_t(b[off + addr_len + 1]));
    r.size = off + addr_len + 2;
    r.status = ParseStatus::Ok;
    return r;
}

// Version, code, a zero reserved byte, the address type chosen by bound.ip.v6, then the address
// and a big-endian port: 10 bytes for IPv4, 22 for IPv6.
std::string reply(Reply code, const Endpoint& bound) {
    std::string out;
    out += char(5);
    out += char(code);
    out += char(0);
    if (bound.ip.v6) {
        out += char(4);
        out.append(reinterpret_cast<const char*>(bound.ip.b.data()), 16);
    } else {
        out += char(1);
        out.append(reinterpret_cast<const char*>(bound.ip.b.data()), 4);
    }
    out += char(bound.port >> 8);
    out += char(bound.port & 0xff);
    return out;
}

}  // namespace qjd::socks
