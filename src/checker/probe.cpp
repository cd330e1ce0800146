#include "checker/probe.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/lookup.hpp"
#include "text/base64.hpp"
#include "text/ip.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

namespace qj {
namespace {

using asio::ip::tcp;
using Result = std::expected<std::string, std::string>;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A hostile or endless answer costs at most this much plus one read.
constexpr size_t kResponseLimit = 65536;
constexpr size_t kReadChunk = 2048;

const std::string kProtocolMismatch = "Proxy protokol hatası (HTTP/SOCKS5 uyuşmuyor olabilir)";
const std::string kDisconnected = "Proxy bağlantıyı kesti";

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The echo host as it goes into the request line and Host header; a port other than the usual 80 only
// happens against a local test service and is written the standard way.
std::string echo_authority(const EchoService& echo) {
  return echo.port == 80 ? echo.host : echo.host + ":" + std::to_string(echo.port);
}

Result connect_result(const asio::error_code& ec) {
  if (ec == asio::error::connection_refused) return fail("Bağlantı reddedildi (proxy kapalı)");
  if (ec) return fail("Bağlanılamadı: " + ec.message());
  return Result{};
}

asio::awaitable<Result> open_connection(tcp::socket& socket, const ProxyEntry& entry) {
  // An empty host would quietly mean "this machine" to the resolver; a proxy line never means that.
  if (entry.host.empty())
    co_return fail("Bağlanılamadı: " + asio::error::make_error_code(asio::error::host_not_found).message());
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no lookup at all, which is the usual case for lists read from servers.
  asio::error_code literal_error;
  const auto literal = asio::ip::make_address(entry.host, literal_error);
  if (!literal_error && entry.host.find('%') == std::string::npos) {
    endpoints.emplace_back(literal, entry.port);
  } else {
    auto found = co_await platform::lookup(entry.host, entry.port);
    if (!found) co_return fail("Bağlanılamadı: " + found.error().message());
    endpoints = std::move(*found);
  }
  // Every address of the name is tried in turn; the last failure speaks for all.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  (void)endpoint;
  co_return connect_result(cec);
}

asio::awaitable<Result> send(tcp::socket& socket, const std::string& bytes) {
  // The probe's messages are small and go out on a fresh connection, so the kernel nearly always takes
  // them whole at once.
  if (auto ec = co_await write_now(socket, bytes)) co_return fail("Yazma hatası: " + ec.message());
  co_return Result{};
}

// The proxy's handshake replies, read through a small buffer: a reply that arrives in one piece is taken
// in one read however many fields it has. Anything read past the last reply is the start of the answer.
class ReplyReader {
 public:
  explicit ReplyReader(tcp::socket& socket) : socket_(socket) {}

  // Takes exactly `count` bytes; false on any failure or an early end of the stream.
  asio::awaitable<bool> take(uint8_t* out, size_t count) {
    while (held_.size() < count) {
      std::array<char, 512> chunk{};
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec) co_return false;
      held_.append(chunk.data(), n);
    }
    std::memcpy(out, held_.data(), count);
    held_.erase(0, count);
    co_return true;
  }

  std::string& rest() { return held_; }

 private:
  tcp::socket& socket_;
  std::string held_;
};

asio::awaitable<Result> socks5_handshake(tcp::socket& socket, ReplyReader& reader, const ProxyEntry& entry,
                                         const EchoService& echo) {
  const bool with_login = !entry.user.empty();
  const std::string greeting = with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto r = co_await send(socket, greeting); !r) co_return r;

  std::array<uint8_t, 4> head{};
  if (!co_await reader.take(head.data(), 2) || head[0] != 0x05) co_return fail(kProtocolMismatch);
  const uint8_t method = head[1];
  if (method == 0xFF) co_return fail("Kimlik doğrulama reddedildi (yöntem kabul edilmedi)");
  if (method != 0x00 && method != 0x02) co_return fail("Desteklenmeyen SOCKS5 yöntemi");

  if (method == 0x02) {
    // A proxy may ask for a login we did not offer; it then gets an empty user and password (without a
    // user name the entry has no credentials, whatever stands in its password field).
    const std::string& pass = with_login ? entry.pass : std::string();
    std::string login;
    login += '\x01';
    login += static_cast<char>(entry.user.size());
    login += entry.user;
    login += static_cast<char>(pass.size());
    login += pass;
    if (auto r = co_await send(socket, login); !r) co_return r;
    if (!co_await reader.take(head.data(), 2)) co_return fail(kDisconnected);
    if (head[1] != 0x00) co_return fail("Kimlik doğrulama reddedildi");
  }

  // CONNECT by name: the proxy resolves the echo host, so an IPv6 proxy can reach it over IPv6.
  std::string connect("\x05\x01\x00\x03", 4);
  connect += static_cast<char>(echo.host.size());
  connect += echo.host;
  connect += static_cast<char>(echo.port >> 8);
  connect += static_cast<char>(echo.port & 0xFF);
  if (auto r = co_await send(socket, connect); !r) co_return r;

  if (!co_await reader.take(head.data(), 4)) co_return fail(kDisconnected);
  if (head[1] != 0x00) co_return fail(socks5_reply_message(head[1]));
  size_t bound = 0;
  switch (head[3]) {
    case 0x01: bound = 6; break;
    case 0x04: bound = 18; break;
    case 0x03: {
      uint8_t len = 0;
      if (!co_await reader.take(&len, 1)) co_return fail(kDisconnected);
      bound = static_cast<size_t>(len) + 2;
      break;
    }
    default: co_return fail("Geçersiz SOCKS5 yanıtı");
  }
  std::array<uint8_t, 257> discard{};
  if (!co_await reader.take(discard.data(), bound)) co_return fail(kDisconnected);
  co_return co_await send(socket, tunnel_request(echo));
}

// `data` holds what was already read past the handshake.
asio::awaitable<Result> read_response(tcp::socket& socket, std::string data) {
  std::array<char, kReadChunk> chunk{};
  while (data.size() <= kResponseLimit) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail("Okuma hatası: " + ec.message());
    data.append(chunk.data(), n);
  }
  co_return interpret_probe_response(data);
}

}  // namespace

std::string http_proxy_request(const EchoService& echo, const ProxyEntry& entry) {
  const std::string authority = echo_authority(echo);
  std::string auth;
  if (!entry.user.empty())
    auth = "Proxy-Authorization: Basic " + base64_encode(entry.user + ":" + entry.pass) + "\r\n";
  return "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n" + auth +
         "User-Agent: NerkoRovorUdazoriv\r\nConnection: close\r\n\r\n";
}

std::string tunnel_request(const EchoService& echo) {
  return "GET / HTTP/1.1\r\nHost: " + echo_authority(echo) +
         "\r\nUser-Agent: NerkoRovorUdazoriv\r\nConnection: close\r\n\r\n";
}

std::string socks5_reply_message(uint8_t rep) {
  switch (rep) {
    case 0x02: return "Kimlik doğrulama reddedildi ya da bağlantıya izin verilmedi";
    case 0x03:
    case 0x04: return "Proxy hedefe ulaşamadı (sunucunun internet çıkışını kontrol edin)";
    case 0x05: return "Hedef bağlantıyı reddetti";
    case 0x06: return "Proxy hedefe bağlanırken zaman aşımı";
    default: return "Proxy hedefe bağlanamadı (SOCKS5 kodu " + std::to_string(rep) + ")";
  }
}

std::expected<std::string, std::string> interpret_probe_response(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  // The first token is not looked at: some servers answer "ICY 200 OK" and still carry the address.
  const auto tokens = split_unicode_whitespace(text);
  const auto status = tokens.size() >= 2 ? parse_port_text(tokens[1]) : std::nullopt;
  if (!status) return fail("Proxy geçerli bir yanıt vermedi");

  std::string_view body;
  if (const size_t sep = text.find("\r\n\r\n"); sep != std::string::npos)
    body = std::string_view(text).substr(sep + 4);

  // Every body line is tried, so chunk-size lines of a chunked answer do not hide the address.
  std::string_view candidate;
  bool found = false;
  std::string_view rest = body;
  while (!found) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode(line);
    if (is_ip_text(trimmed)) {
      candidate = trimmed;
      found = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!found) candidate = trim_unicode(body);

  if (*status == 407) return fail("Kimlik doğrulama reddedildi");
  if (*status >= 400) return fail("HTTP " + std::to_string(*status));
  // Redirects are not followed: an address in their body still tells the exit address.
  if (!is_ip_text(candidate)) return fail("Geçersiz yanıt");
  return std::string(candidate);
}

asio::awaitable<asio::error_code> write_now(tcp::socket& socket, std::string_view bytes) {
  // Written straight away, a message skips the trip through the event queue that even an asynchronous
  // write finished on the spot still makes. The socket is in non-blocking mode, so this never waits.
  asio::error_code ec;
  size_t done = socket.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (!ec && done < bytes.size()) {
    auto [aec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + done, bytes.size() - done),
                                               kNoThrow);
    (void)n;
    ec = aec;
  }
  co_return ec;
}

asio::awaitable<std::expected<std::string, std::string>> probe_via_proxy(ProxyEntry entry, EchoService echo,
                                                                        bool socks5) {
  // The SOCKS5 login carries each length in one byte; a longer user name or password cannot be sent
  // faithfully, and cutting it would only earn a misleading refusal from the proxy.
  if (socks5 && !entry.user.empty() && (entry.user.size() > 255 || entry.pass.size() > 255))
    co_return fail("Kullanıcı adı ya da parola 255 bayttan uzun; SOCKS5 ile gönderilemez");

  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto r = co_await open_connection(socket, entry); !r) co_return r;
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);

  ReplyReader reader(socket);
  if (socks5) {
    if (auto r = co_await socks5_handshake(socket, reader, entry, echo); !r) co_return r;
  } else {
    if (auto r = co_await send(socket, http_proxy_request(echo, entry)); !r) co_return r;
  }
  auto result = co_await read_response(socket, std::move(reader.rest()));
  socket.close(ignored);
  co_return result;
}

asio::awaitable<std::expected<ProbeSuccess, std::string>> check_one(ProxyEntry entry, EchoService echo,
                                                                    bool socks5, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever ends first wins; the loser is cancelled at its current wait, which closes the probe's socket.
  auto outcome = co_await (probe_via_proxy(std::move(entry), std::move(echo), socks5) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(std::string("Zaman aşımı"));
  auto& probe = std::get<0>(outcome);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return ProbeSuccess{std::move(*probe), static_cast<LatencyMs>(taken.count() < 0 ? 0 : taken.count())};
}

}  // namespace qj
