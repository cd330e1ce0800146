// Fuzz harness: DNS answers (compressed names, loops, short packets), /etc/hosts and resolv.conf text.
#include "dns.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.size() >= 2) {
        // The first two bytes, read big-endian, become the expected ID, so an input can match the
        // ID check in parse_response; shorter inputs skip the response path.
        uint16_t id = uint16_t((uint8_t(in[0]) << 8) | uint8_t(in[1]));
        for (auto qtype : {qjd::dns::kTypeA, qjd::dns::kTypeAAAA}) {
            auto a = qjd::dns::parse_response(in, id, "www.example.com", qtype);
            if (a) {
                // Only an IPv6 address in an A answer aborts; an IPv4 address in an AAAA answer is
                // let through by the second clause.
                for (auto& ip : a->addrs)
                    if (ip.v6 != (qtype == qjd::dns::kTypeAAAA) && !(qtype == qjd::dns::kTypeAAAA && !ip.v6)) std::abort();
            }
        }
    }
    auto hosts = qjd::dns::parse_hosts(in);
    for (auto& [name, ips] : hosts)
        if (ips.empty() || ips.size() > 16) std::abort();
    auto servers = qjd::dns::parse_resolv_conf(in);
    if (servers.size() > 3) std::abort();
    // The name is cut at 300 bytes, past the 255 in the bound below; an empty query passes the
    // check.
    auto q = qjd::dns::build_query(7, in.substr(0, 300), qjd::dns::kTypeA);
    if (!q.empty() && q.size() > 12 + 255 + 5) std::abort();
    return 0;
}
