// Non-blocking name resolution on the event loop: literal addresses, /etc/hosts, a small cache, then our
// own DNS queries over UDP to the configured name servers (or those of /etc/resolv.conf), asked again over
// TCP when an answer comes back truncated.
#pragma once

#include "config.hpp"
#include "dns.hpp"
#include "loop.hpp"

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qjd {

struct ResolveWaiter {
    // Empty list: the name does not resolve (or the servers did not answer in time).
    virtual void on_resolved(std::vector<IpAddr> addrs) = 0;

protected:
    ~ResolveWaiter() = default;
};

class Resolver {
public:
    struct Lookup;
    struct Query;

    explicit Resolver(Loop& loop);
    ~Resolver();

    // Takes the configured servers (empty: /etc/resolv.conf), reloads /etc/hosts, sets the limits.
    void configure(const std::vector<Endpoint>& nservers, uint32_t cache_size, uint32_t timeout_s);

    // Calls w->on_resolved later (never from inside resolve). Returns a handle for cancel().
    Lookup* resolve(std::string_view name, Family family, ResolveWaiter* w);
    void cancel(Lookup* l);
    // Retries and time limits; call about once a second.
    void tick(int64_t now);
    // Delivers results that were known at once (hosts, cache, literal).
    void deliver_ready();

private:
    friend struct Query;
    void start_query(Lookup* l, uint16_t qtype);
    void send_attempt(Query* q);
    void ask_over_tcp(Query* q, const dns::Answer& truncated);
    void tcp_failed(Query* q);
    void query_done(Query* q, std::vector<IpAddr> addrs, uint32_t ttl, bool cacheable);
    void finish(Lookup* l);

    Loop& loop_;
    std::vector<Endpoint> servers_;
    dns::Hosts hosts_;
    uint32_t cache_size_ = 0;
    uint32_t timeout_ms_ = 15000;
    struct CacheEntry {
        std::vector<IpAddr> addrs;
        int64_t expires = 0;
    };
    std::unordered_map<std::string, CacheEntry> cache_;
    std::list<std::unique_ptr<Lookup>> lookups_;
    std::vector<Lookup*> ready_;
};

}  // namespace qjd
