// Name resolution data: /etc/hosts and /etc/resolv.conf readers, DNS query building and answer parsing.
// Pure byte work; the non-blocking client that sends the queries lives with the event loop.
#pragma once

#include "netaddr.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qjd::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

using Hosts = std::unordered_map<std::string, std::vector<IpAddr>>;
Hosts parse_hosts(std::string_view text);
std::vector<Endpoint> parse_resolv_conf(std::string_view text);

// A query with recursion desired; empty when the name cannot be encoded.
std::string build_query(uint16_t id, std::string_view name, uint16_t qtype);

struct Answer {
    uint8_t rcode = 0;
    bool truncated = false;
    std::vector<IpAddr> addrs;
    uint32_t ttl = 0;  // smallest TTL of the addresses taken
};
// Parses a response to exactly this query (id, name and type must match, or nullopt: a stray or forged
// packet is ignored). Only records of the asked type are taken, CNAME chains are followed implicitly
// because recursive servers put the final records in the same answer section.
std::optional<Answer> parse_response(std::string_view pkt, uint16_t id, std::string_view name, uint16_t qtype);

}  // namespace qjd::dns
