// Test harness for the daemon seen from outside: a temporary folder, the daemon as a child process, a
// TCP origin that tells each caller its source address, curl runs, and raw socket helpers. Everything
// stays on loopback addresses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qj::testing {

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// A port that is free on `ip` right now.
uint16_t free_port(const std::string& ip = "127.0.0.1");
// Waits until something accepts on ip:port.
bool wait_listening(const std::string& ip, uint16_t port, int timeout_ms = 5000);
bool is_listening(const std::string& ip, uint16_t port);

struct RunResult {
    int code = -1;  // exit code, or 128+signal
    std::string out, err;
};
// Runs a program (no shell) with a time limit; `nofile` sets RLIMIT_NOFILE of the child when not 0.
RunResult run(const std::vector<std::string>& argv, int timeout_ms = 20000, unsigned long nofile = 0);

// The daemon under test as a child process in the foreground.
class Daemon {
public:
    explicit Daemon(std::string exe = QJD_DAEMON, std::vector<std::string> prefix = {});
    ~Daemon();
    // Writes the configuration and starts; returns false when it exits at once (then out/err tell why).
    bool start(const std::string& cfg_path, const std::string& cfg_text, unsigned long nofile = 0);
    void signal(int sig) const;
    // Sends SIGTERM and waits; returns the exit status (128+signal when killed).
    int stop(int timeout_ms = 8000);
    pid_t pid() const { return pid_; }
    std::string err() const;
    bool running() const;

    // Options before the configuration file. The origins of these tests listen on loopback, which the
    // daemon never connects to on its own: by default loopback targets are exempted.
    std::vector<std::string> options{"--allow-target", "127.0.0.0/8", "--allow-target", "::1"};

private:
    std::string exe_;
    std::vector<std::string> prefix_;
    pid_t pid_ = -1;
    std::string err_path_;
    mutable int status_ = -1;
};

// Starts `d` with the text `make` builds from `count` ports picked by free_port(ip) and waits until all of them
// listen. Another process can take a port between the pick and the daemon's bind; then the ports are picked
// again. The ports used are left in `ports`.
bool start_on_free_ports(Daemon& d, const std::string& cfg_path, size_t count,
                         const std::function<std::string(const std::vector<uint16_t>&)>& make,
                         std::vector<uint16_t>& ports, const std::string& ip = "127.0.0.1");

// An origin server on ip:port. Each connection first receives "<source-ip>\n", then everything it sends
// comes back (echo). A request that starts with "GET " gets an HTTP/1.1 answer whose body is the source
// address instead, with keep-alive.
class Origin {
public:
    explicit Origin(const std::string& ip, uint16_t port = 0);
    ~Origin();
    uint16_t port() const { return port_; }
    std::string ip() const { return ip_; }
    std::string url(const std::string& path = "/") const;
    int accepted() const { return accepted_.load(); }

private:
    void serve(int fd);
    std::string ip_;
    uint16_t port_ = 0;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thr_;
    std::vector<std::thread> conns_;
};

// A DNS server on 127.0.0.1 (UDP and TCP on the same port) that knows a few names; others get NXDOMAIN.
// Tests point the daemon at it with "nserver", so no query ever leaves the machine. With truncate(true)
// every UDP answer comes back with the truncation bit and only the first of its addresses, as a server
// does whose answer does not fit a datagram; TCP answers are always whole.
class FakeDns {
public:
    FakeDns();
    ~FakeDns();
    void add(const std::string& name, const std::string& ip);
    void truncate(bool on) { truncate_ = on; }
    std::string nserver() const { return "nserver 127.0.0.1:" + std::to_string(port_) + "\n"; }
    int queries() const { return queries_.load(); }
    int tcp_queries() const { return tcp_queries_.load(); }

private:
    std::string answer(const std::string& query, bool whole) const;
    void serve_tcp();
    int fd_ = -1, tcp_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false}, truncate_{false};
    std::atomic<int> queries_{0}, tcp_queries_{0};
    std::vector<std::pair<std::string, std::string>> names_;
    std::thread thr_;
};

// curl through a proxy; returns {exit code, body}. `extra` goes before the URL.
RunResult curl(const std::string& proxy, const std::string& url, std::vector<std::string> extra = {});
// Just the HTTP code that curl printed (-w %{http_code}), body dropped.
std::string curl_code(const std::string& proxy, const std::string& url, std::vector<std::string> extra = {});

// Raw sockets
int connect_tcp(const std::string& ip, uint16_t port, const std::string& bind_ip = "");
bool send_all(int fd, const std::string& data);
// Reads exactly n bytes (or fewer on close/time-out).
std::string recv_n(int fd, size_t n, int timeout_ms = 5000);
// Reads until `until` appears (or close/time-out); returns what was read.
std::string recv_until(int fd, const std::string& until, int timeout_ms = 5000);
// SOCKS5: greeting (+ optional user/password) and CONNECT; returns the reply code or -1.
int socks5_connect(int fd, const std::string& host, uint16_t port, const std::string& user = "",
                   const std::string& pass = "");

// Counts open descriptors of a process.
int open_files(pid_t pid);
// Counts the open sockets of a process: its listeners and its connections' two ends, none of the
// descriptors it keeps for its own machinery (pipes in stock, relay threads' event descriptors).
int open_sockets(pid_t pid);
// Child processes of pid whose command name is exactly `comm`.
std::vector<pid_t> children_named(pid_t pid, const std::string& comm);
std::string comm_of(pid_t pid);

}  // namespace qj::testing
