// One client connection, from accept to the log line. The connection itself is the lifecycle: its two
// sockets, the bytes waiting for the client, the time limit, the log record and the closing. What each
// stage needs of its own is a part beside it, and each stage has its file:
//   http_forward.cpp     HTTP requests: the head, authentication, forwarding with keep-alive
//   socks_handshake.cpp  the SOCKS5 greeting, authentication and request
//   target_connect.cpp   resolving the target and connecting to it, address after address
//   tunnel.cpp           the established tunnel on the main loop, and its hand-over to a relay thread
#pragma once

#include "direction.hpp"
#include "http.hpp"
#include "loop.hpp"
#include "relay.hpp"
#include "resolver.hpp"
#include "server.hpp"
#include "socks.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qjd {

// Error numbers in the log's %E field.
enum LogError {
    kOk = 0,
    kBadRequest = 1,
    kAuthFailed = 5,
    kDenied = 10,
    kNoName = 11,
    kConnectFailed = 12,
    kTimeout = 13,
    kUpstreamBroken = 14,
    kUnsupported = 15,
    kClientGone = 16,
};

// Bytes a connection lets wait in user space in one direction before it stops reading the other side.
inline constexpr size_t kBufferLimit = 64 * 1024;

enum class Stage {
    HttpHead,       // reading a request head (also between requests of a kept-alive connection)
    SocksGreeting,  // SOCKS5: the offered methods
    SocksAuth,      // SOCKS5: user name and password
    SocksRequest,   // SOCKS5: the command and target
    Resolving,      // waiting for the target's addresses
    Connecting,     // a connection attempt to one of them is under way
    HttpForward,    // a request goes to the target and its response comes back
    Tunnel,         // bytes flow both ways unchanged
    Closing,        // the last answer goes out, then the client's side is read until it closes
};

struct Connection;

// A socket of the connection in the event loop, with the events it waits for.
struct Socket final : Handler {
    Connection* conn = nullptr;
    int fd = -1;
    uint32_t events = 0;
    bool registered = false;
    void on_event(uint32_t events) override;
};

// Where the connection goes: the requested target, its addresses and the attempt under way.
struct TargetDial {
    std::string name;  // requested name, empty for a literal address
    uint16_t port = 0;
    std::vector<IpAddr> addrs;  // allowed addresses, in the order they are tried
    size_t next = 0;            // the address being tried
    size_t refused_as_host = 0; // addresses that turned out to be this host
    Resolver::Lookup* lookup = nullptr;
};

// One HTTP request being forwarded and its response.
struct HttpExchange {
    HttpRequest request;
    BodyFramer request_body, response_body;
    std::string to_target;  // the request head and body bytes not yet sent
    size_t to_target_sent = 0;
    std::string response_head;  // from the target until the response head is complete
    bool response_head_done = false;
    bool response_keep_alive = false;
    bool switching_protocols = false;  // a 101 answer: the connection becomes a tunnel
    std::string kept_target;           // host:port the open target connection serves, for reuse
};

// The established tunnel.
struct Tunnel {
    Direction up, down;    // client -> target, target -> client
    bool relayed = false;  // the sockets are with a relay thread until it reports the end
    size_t relay_thread = 0;
};

struct Connection final : ResolveWaiter {
    Connection(Server& server, std::shared_ptr<ServiceRuntime> service);

    Server& server;
    std::shared_ptr<ServiceRuntime> service;
    Socket client, target;
    Stage stage = Stage::HttpHead;
    bool closed = false;
    Connection* prev = nullptr;  // in the server's list
    Connection* next = nullptr;

    std::string from_client;  // read from the client, not yet used
    std::string to_client;    // waiting to be sent to the client
    size_t to_client_sent = 0;
    bool client_eof = false;
    bool half_closed = false;  // our sending side to the client is shut
    int64_t deadline = 0;      // 0: none

    // The log record.
    Endpoint client_addr, target_addr;
    std::string user;
    std::string request_line;  // empty until a request was read: no log line then
    uint64_t bytes_from_client = 0, bytes_to_client = 0;
    int log_error = kOk;
    bool logged = false;

    // Admission: unfinished (see limits.hpp) until the target answers, then established; the request head
    // takes from the shared pool until the first target is asked for.
    Admitted admission;
    std::shared_ptr<PortUse> port_use;  // the listen address's count, which outlives a reload
    bool handshaking = true;
    size_t head_pool_charge = 0;  // bytes of the unfinished head taken from the shared pool

    TargetDial dial;
    HttpExchange http;
    Tunnel tunnel;

    bool is_socks() const { return service->cfg.kind == ServiceKind::Socks; }

    // connection.cpp: the lifecycle
    void start(int fd, const Endpoint& peer);
    void on_client_event(uint32_t ev);
    void on_target_event(uint32_t ev);
    void on_deadline(int64_t now);
    void update_events();
    bool read_client();
    bool flush_to_client();
    void fail(int err, int http_status, std::string_view reason, socks::Reply code);
    void linger_and_close(int64_t grace_ms);
    void write_log();
    void close_target();
    void close();
    // Closed to make room for a source that holds fewer connections.
    void displace();
    // Bytes moved through the established connection: its time limit starts again.
    void moved_now(int64_t now, uint32_t limit_s);

    // http_forward.cpp
    void read_request_head();
    void forward_request();
    bool flush_to_target();
    void forward_request_body();
    void read_response();
    bool feed_response(std::string_view data);
    void finish_exchange_when_done();

    // socks_handshake.cpp
    void socks_handshake();

    // target_connect.cpp
    void connect_to(std::string_view name_or_ip, uint16_t port);
    void on_resolved(std::vector<IpAddr> addrs) override;
    void try_next_address();
    void check_connected();
    void target_connected();

    // tunnel.cpp
    void start_tunnel(std::string to_client_first, std::string to_target_first);
    void tunnel_step();
    bool hand_over();

private:
    void set_events(Socket& s, uint32_t want);
};

// A relay thread reports the end of a tunnel it was given.
void relay_ended(const RelayResult& r);

}  // namespace qjd
