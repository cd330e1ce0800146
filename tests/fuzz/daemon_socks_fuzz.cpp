// Fuzz harness: the SOCKS5 messages, parsed the way a connection meets them (one after another).
#include "socks.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto g = qjd::socks::parse_greeting(in);
    if (g.status == qjd::ParseStatus::Ok) {
        if (g.size > in.size()) std::abort();
        // Each accepted message is cut off so the next parser starts after it, as on a connection;
        // a message that fails leaves the bytes to the next parser.
        in.remove_prefix(g.size);
    }
    auto u = qjd::socks::parse_userpass(in);
    if (u.status == qjd::ParseStatus::Ok) {
        if (u.size > in.size() || u.user.size() > 255 || u.pass.size() > 255) std::abort();
        in.remove_prefix(u.size);
    }
    auto r = qjd::socks::parse_request(in);
    if (r.status == qjd::ParseStatus::Ok) {
        if (r.size > in.size()) std::abort();
        // Address type 3 is a domain name, which must not be empty.
        if (r.atyp == 3 && r.host.empty()) std::abort();
        auto reply = qjd::socks::reply(qjd::socks::Succeeded, qjd::Endpoint{r.ip, r.port});
        // 10 bytes for an IPv4 address and 22 for IPv6, since SOCKS5 reply addresses take 4 or 16
        // bytes.
        if (reply.size() != (r.ip.v6 ? 22u : 10u)) std::abort();
    }
    return 0;
}
