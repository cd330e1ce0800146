// The proxy services of one process: listeners, client connections, HTTP forwarding and tunnels.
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

struct ServiceRuntime {
    Service cfg;
    uint32_t active = 0;
};

struct Conn;
class Server;

struct Listener final : Handler {
    Server* srv = nullptr;
    int fd = -1;
    std::shared_ptr<ServiceRuntime> rt;
    bool paused = false;
    void on_event(uint32_t events) override;
};

struct ListenKey {
    IpAddr ip;
    uint16_t port = 0;
    bool operator==(const ListenKey&) const = default;
};
struct ListenKeyHash {
    size_t operator()(const ListenKey& k) const noexcept;
};
size_t listen_key_hash(const Endpoint& e);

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
    size_t connection_count() const { return conn_count_; }

    // Used by connections.
    Loop& loop;
    Logger& log;
    Resolver resolver;
    Timeouts timeouts;
    UserTable users;
    PipeStock free_pipes{64};
    std::vector<Listener*> paused;
    HostAddrs host_addrs;
    ConnLimits limits;
    // Threads that relay established tunnels, started by the first apply() when this is above 0.
    size_t relay_threads = 0;
    std::unique_ptr<RelayPool> relays;

    void accept_from(Listener* l);
    void link(Conn* c);
    void retire(Conn* c);
    bool get_pipe(int& r, int& w);
    void put_pipe(int r, int w);

private:
    std::unordered_map<ListenKey, std::unique_ptr<Listener>, ListenKeyHash> listeners_;
    Conn* head_ = nullptr;
    size_t conn_count_ = 0;
    std::vector<Conn*> graveyard_;
};

}  // namespace qjd
