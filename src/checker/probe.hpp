#pragma once
// One probe: ask one proxy to fetch the start page of an IP-echo service over plain HTTP and read back the
// address the service saw. HTTP proxies get an absolute-URI request, SOCKS5 proxies the greeting, the
// RFC 1929 login when there are credentials, and a CONNECT by host name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include "checker/check_state.hpp"
#include "checker/proxy_line.hpp"

namespace qj {

// Where the probe asks the proxy to go. Production always uses port 80 and one of the echo host names
// (remote/echo_hosts.hpp); tests point it at a local echo server.
struct EchoService {
  std::string host;
  uint16_t port = 80;
};

struct ProbeSuccess {
  std::string ip;  // exactly as the echo service wrote it
  LatencyMs ms = 0;
};

// The whole exchange, without a time limit. Never throws for network trouble: every failure is one message.
asio::awaitable<std::expected<std::string, std::string>> probe_via_proxy(ProxyEntry entry, EchoService echo,
                                                                        bool socks5);

// probe_via_proxy under a time limit ("Zaman aşımı"), with the latency from start to the end of the answer.
// Run it on a strand (or a single-threaded context): the probe and its timer race on the same executor.
asio::awaitable<std::expected<ProbeSuccess, std::string>> check_one(ProxyEntry entry, EchoService echo,
                                                                    bool socks5, std::chrono::seconds limit);

// Writes the whole of `bytes` to a non-blocking socket: straight away as far as the kernel takes it, the rest
// asynchronously. A short message so costs no trip through the event queue.
asio::awaitable<asio::error_code> write_now(asio::ip::tcp::socket& socket, std::string_view bytes);

// The parts of the exchange that are pure text work, apart for tests.
// Reading of the collected answer bytes: status, body, address.
std::expected<std::string, std::string> interpret_probe_response(std::string_view bytes);
// The message for a SOCKS5 CONNECT reply code other than 0.
std::string socks5_reply_message(uint8_t rep);
// The HTTP proxy request and the plain request sent through a SOCKS5 tunnel.
std::string http_proxy_request(const EchoService& echo, const ProxyEntry& entry);
std::string tunnel_request(const EchoService& echo);

}  // namespace qj
