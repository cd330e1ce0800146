// The proxy services of one process: the running configuration, the listening sockets, admission of new
// connections, and what the connections share (resolver, users, limits, pipes, relay threads).
#pragma once

#include "config.hpp"
#include "hostaddrs.hpp"
#include "limits.hpp"
#include "logger.hpp"
#include "loop.hpp"
#include "relay.hpp"
#include "resolver.hpp"
#include "users.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qjd {

// A service as it runs. A reload gives a kept listener a new one; connections keep the one they were
// accepted with.
struct ServiceRuntime {
    Service cfg;
};

struct Connection;
class Server;

struct Listener final : Handler {
    Server* server = nullptr;
    int fd = -1;
    std::shared_ptr<ServiceRuntime> service;
    bool paused = false;
    uint64_t applied = 0;  // the last apply() that named it
    // The connections of this listen address, whichever configuration took them in; made with the first.
    std::shared_ptr<PortUse> use;
    void on_event(uint32_t events) override;
};

class Server {
public:
    Server(Loop& loop, Logger& log);
    ~Server();

    // Makes the services of `cfg` selected by `mine` the running ones. Sockets of listen addresses that
    // stay are kept; on any failure nothing changes and the text names the line and the cause.
    std::string apply(const Config& cfg, const std::function<bool(const Service&)>& mine);
    // Time limits, paused listeners, DNS retries; call about once a second.
    void tick(int64_t now);
    // After each round of events: deliver name results and free finished connections.
    void after_dispatch();
    // Stops listening and drops every connection.
    void shutdown();

    size_t listener_count() const { return listeners_.size(); }
    // The rules of the service running on a listen address, or none.
    std::shared_ptr<const RuleSet> running_rules(const Endpoint& e) const;
    size_t connection_count() const { return conn_count_; }

    // Used by connections.
    Loop& loop;
    Logger& log;
    Resolver resolver;
    Timeouts timeouts;
    UserTable users;
    PipeStock free_pipes{64};
    HostAddrs host_addrs;
    ConnLimits limits;
    // Threads that relay established tunnels, started by the first apply() when this is above 0.
    size_t relay_threads = 0;
    std::unique_ptr<RelayPool> relays;

    void accept_from(Listener* l);
    // A closed connection leaves the list at once and is freed after the current round of events.
    void retire(Connection* c);
    // An idle established connection of `source` was closed to make room; tick() logs them once a second.
    void pushed_out(const IpAddr& source) { ++pushed_[source]; }

private:
    void link(Connection* c);
    bool admit(Listener& l, const IpAddr& source);
    void note_pushed_out();

    std::unordered_map<ListenKey, std::unique_ptr<Listener>, ListenKeyHash> listeners_;
    uint64_t applied_ = 0;
    std::vector<Listener*> paused_;
    Connection* head_ = nullptr;
    size_t conn_count_ = 0;
    std::vector<Connection*> graveyard_;
    std::unordered_map<IpAddr, uint32_t, SourceKeyHash> pushed_;
};

}  // namespace qjd
