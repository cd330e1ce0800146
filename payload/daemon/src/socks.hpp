// SOCKS5 (RFC 1928) and its user/password sub-negotiation (RFC 1929): the messages a client sends, parsed
// from a buffer, and the replies we send. Pure byte work.
#pragma once

#include "http.hpp"  // ParseStatus
#include "netaddr.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qjd::socks {

inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kNoAcceptable = 0xff;

enum Reply : uint8_t {
    Succeeded = 0x00,
    GeneralFailure = 0x01,
    NotAllowed = 0x02,
    NetworkUnreachable = 0x03,
    HostUnreachable = 0x04,
    ConnectionRefused = 0x05,
    TtlExpired = 0x06,
    CommandNotSupported = 0x07,
    AddressTypeNotSupported = 0x08,
};

struct Greeting {
    ParseStatus status = ParseStatus::NeedMore;
    size_t size = 0;
    bool offers_none = false;
    bool offers_userpass = false;
};
Greeting parse_greeting(std::string_view buf);

struct UserPass {
    ParseStatus status = ParseStatus::NeedMore;
    size_t size = 0;
    std::string user, pass;
};
UserPass parse_userpass(std::string_view buf);

struct Request {
    ParseStatus status = ParseStatus::NeedMore;
    size_t size = 0;
    uint8_t command = 0;
    uint8_t atyp = 0;     // 1 IPv4, 3 domain, 4 IPv6; anything else is parsed as Bad with atyp kept
    std::string host;     // domain name (lower case) for atyp 3
    IpAddr ip;            // for atyp 1 and 4
    uint16_t port = 0;
};
Request parse_request(std::string_view buf);

std::string reply(Reply code, const Endpoint& bound);

}  // namespace qjd::socks
