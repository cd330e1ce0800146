// One probe against local stand-in proxies that answer in every way a real one may: each row of the
// table is one proxy behaviour and the result the probe must report for it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "checker/fake_servers.hpp"
#include "checker/probe.hpp"

namespace qj {
namespace {

using namespace qj::testing;
using namespace std::chrono_literals;

// SOCKS5 method-selection reply: version 5 and method 0, "no authentication".
const std::string kOk = bytes({5, 0});
// Successful SOCKS5 CONNECT reply of ten bytes: version 5, REP 0, a reserved 0, ATYP 1 (IPv4),
// then four address bytes and two port bytes, all zero. The "CONNECT reply cut" and "bound address
// cut" rows send shorter prefixes of this shape.
const std::string kConnectOk = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

Script http_answer(std::string response) { return {read_head(), write(std::move(response))}; }
// A SOCKS5 proxy that accepts "no authentication", reads the CONNECT request, sends `reply`, then
// forwards to the echo service. The REP rows pass only four bytes. Their expected messages show
// that a failure code is reported from those bytes, with no bound address read.
Script socks_tunnel(std::string reply = kConnectOk) {
  return {read_greeting(), write(kOk), read_connect(), write(std::move(reply)), forward()};
}

// One table row. A non-empty `want_ip` makes it a success check. Otherwise the probe must fail
// with `want_error`.
struct ProbeCase {
  std::string name;
  bool socks5;
  Script script;
  std::string want_ip;     // success: the address
  std::string want_error;  // failure: the message (a prefix when `prefix`)
  // Set where the message ends in text from the system, as in the reset row ("Okuma hatası: "
  // followed by whatever the read error says).
  bool prefix = false;
  // Empty means the probe offers no credentials.
  std::string user = {}, pass = {};
  // Time limit for this probe. The silence rows lower it to 1s so their timeout comes quickly.
  std::chrono::seconds limit = 5s;
};

// Rows are positional: name, socks5, script, want_ip, want_error, then the optional prefix, user,
// pass and limit. The rows fix several rules. The status wins over the body (407 with an address
// fails). A 301 is not followed, but its body address counts. An ICY status line is accepted. An
// IPv6 answer is trimmed but not normalised. A SOCKS5 proxy that picks method 2 when only 0 was
// offered still gets through with a login.
std::vector<ProbeCase> cases() {
  // Filler of 70,000 bytes. With the address placed after it, the probe reports "Geçersiz yanıt",
  // so the probe reads less of the body than this.
  const std::string big(70000, 'x');
  return {
      // HTTP proxies
      {"http forwards to the echo service", false, {read_head(), forward("GET / HTTP/1.1\r\nHost: e\r\n\r\n")},
       "127.0.0.1", ""},
      {"http with credentials", false, {read_head(), forward("GET / HTTP/1.1\r\nHost: e\r\n\r\n")}, "127.0.0.1", "",
       false, "u", "p"},
      {"plain echo answer", false, http_answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n"),
       "203.0.113.7", ""},
      {"407 even with an address", false,
       http_answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n203.0.113.7\n"), "",
       "Kimlik doğrulama reddedildi"},
      {"502", false, http_answer("HTTP/1.1 502 Bad Gateway\r\n\r\n"), "", "HTTP 502"},
      {"403", false, http_answer("HTTP/1.1 403 Forbidden\r\n\r\n203.0.113.7"), "", "HTTP 403"},
      {"301 with an address is not followed", false,
       http_answer("HTTP/1.1 301 Moved\r\nLocation: http://x/\r\n\r\n198.51.100.2\r\n"), "198.51.100.2", ""},
      {"chunked body", false,
       http_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n203.0.113.7\r\n0\r\n\r\n"),
       "203.0.113.7", ""},
      {"no blank line after the header", false, http_answer("HTTP/1.1 200 OK\r\n203.0.113.7\n"), "",
       "Geçersiz yanıt"},
      {"200 without an address", false, http_answer("HTTP/1.1 200 OK\r\n\r\n<html>hi</html>"), "",
       "Geçersiz yanıt"},
      {"ICY status line", false, http_answer("ICY 200 OK\r\n\r\n203.0.113.9\n"), "203.0.113.9", ""},
      {"one word", false, http_answer("HELLO"), "", "Proxy geçerli bir yanıt vermedi"},
      {"status not a number", false, http_answer("HTTP/1.1 OK\r\n\r\n203.0.113.7"), "",
       "Proxy geçerli bir yanıt vermedi"},
      {"empty answer", false, {read_head()}, "", "Proxy geçerli bir yanıt vermedi"},
      {"IPv6 answer kept as written", false, http_answer("HTTP/1.1 200 OK\r\n\r\n  2001:DB8:0::5 \r\n"),
       "2001:DB8:0::5", ""},
      {"70,000 bytes with the address first", false, http_answer("HTTP/1.1 200 OK\r\n\r\n203.0.113.7\n" + big),
       "203.0.113.7", ""},
      {"70,000 bytes with the address past the limit", false,
       http_answer("HTTP/1.1 200 OK\r\n\r\n" + big + "\n203.0.113.7\n"), "", "Geçersiz yanıt"},
      {"silence", false, {read_head(), silence()}, "", "Zaman aşımı", false, "", "", 1s},
      {"reset while answering", false, {read_head(), reset()}, "", "Okuma hatası: ", true},
      // SOCKS5 proxies
      {"socks5 tunnel", true, socks_tunnel(), "127.0.0.1", ""},
      {"socks5 tunnel with login", true,
       {read_greeting(), write(bytes({5, 2})), read_login(), write(bytes({1, 0})), read_connect(),
        write(kConnectOk), forward()},
       "127.0.0.1", "", false, "u", "p"},
      {"socks5 asks for a login nobody offered", true,
       {read_greeting(), write(bytes({5, 2})), read_login(), write(bytes({1, 0})), read_connect(),
        write(kConnectOk), forward()},
       "127.0.0.1", ""},
      {"method FF", true, {read_greeting(), write(bytes({5, 0xFF}))}, "",
       "Kimlik doğrulama reddedildi (yöntem kabul edilmedi)"},
      {"method 01", true, {read_greeting(), write(bytes({5, 1}))}, "", "Desteklenmeyen SOCKS5 yöntemi"},
      {"version 04", true, {read_greeting(), write(bytes({4, 0}))}, "",
       "Proxy protokol hatası (HTTP/SOCKS5 uyuşmuyor olabilir)"},
      {"an HTTP proxy answers the greeting", true, {read_greeting(), write("HTTP/1.1 400 Bad Request\r\n\r\n")}, "",
       "Proxy protokol hatası (HTTP/SOCKS5 uyuşmuyor olabilir)"},
      {"closed after the greeting", true, {read_greeting()}, "",
       "Proxy protokol hatası (HTTP/SOCKS5 uyuşmuyor olabilir)"},
      {"login refused", true, {read_greeting(), write(bytes({5, 2})), read_login(), write(bytes({1, 1}))}, "",
       "Kimlik doğrulama reddedildi", false, "u", "p"},
      {"closed during the login", true, {read_greeting(), write(bytes({5, 2})), read_login()}, "",
       "Proxy bağlantıyı kesti", false, "u", "p"},
      {"REP 01", true, socks_tunnel(bytes({5, 1, 0, 1})), "", "Proxy hedefe bağlanamadı (SOCKS5 kodu 1)"},
      {"REP 02", true, socks_tunnel(bytes({5, 2, 0, 1})), "",
       "Kimlik doğrulama reddedildi ya da bağlantıya izin verilmedi"},
      {"REP 03", true, socks_tunnel(bytes({5, 3, 0, 1})), "",
       "Proxy hedefe ulaşamadı (sunucunun internet çıkışını kontrol edin)"},
      {"REP 04", true, socks_tunnel(bytes({5, 4, 0, 1})), "",
       "Proxy hedefe ulaşamadı (sunucunun internet çıkışını kontrol edin)"},
      {"REP 05", true, socks_tunnel(bytes({5, 5, 0, 1})), "", "Hedef bağlantıyı reddetti"},
      {"REP 06", true, socks_tunnel(bytes({5, 6, 0, 1})), "", "Proxy hedefe bağlanırken zaman aşımı"},
      {"REP 07", true, socks_tunnel(bytes({5, 7, 0, 1})), "", "Proxy hedefe bağlanamadı (SOCKS5 kodu 7)"},
      {"REP 08", true, socks_tunnel(bytes({5, 8, 0, 1})), "", "Proxy hedefe bağlanamadı (SOCKS5 kodu 8)"},
      {"REP FF", true, socks_tunnel(bytes({5, 0xFF, 0, 1})), "", "Proxy hedefe bağlanamadı (SOCKS5 kodu 255)"},
      {"bad ATYP", true, socks_tunnel(bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})), "", "Geçersiz SOCKS5 yanıtı"},
      {"IPv6 bound address", true, socks_tunnel(bytes({5, 0, 0, 4}) + std::string(18, '\0')), "127.0.0.1", ""},
      {"domain bound address", true, socks_tunnel(bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 80})), "127.0.0.1", ""},
      {"CONNECT reply cut", true, {read_greeting(), write(kOk), read_connect(), write(bytes({5, 0}))}, "",
       "Proxy bağlantıyı kesti"},
      {"bound address cut", true, {read_greeting(), write(kOk), read_connect(), write(bytes({5, 0, 0, 1, 1, 2}))},
       "", "Proxy bağlantıyı kesti"},
      {"closed before the CONNECT reply", true, {read_greeting(), write(kOk), read_connect()}, "",
       "Proxy bağlantıyı kesti"},
      {"tunnel answers 403", true,
       {read_greeting(), write(kOk), read_connect(), write(kConnectOk), read_head(),
        write("HTTP/1.1 403 Forbidden\r\n\r\n")},
       "", "HTTP 403"},
      {"silence after the greeting", true, {read_greeting(), silence()}, "", "Zaman aşımı", false, "", "", 1s},
  };
}

class CheckerProbe : public ::testing::Test {
 protected:
  // Declared before `echo`: members start in declaration order, and `echo` is created through
  // `loop.serve`.
  Loop loop{2};
  FakeServer& echo = loop.serve({read_head(), echo_answer()});

  // Runs one `check_one` to completion on the loop and returns either the success (address and
  // latency) or the error text.
  std::expected<ProbeSuccess, std::string> probe(uint16_t port, const std::string& host, bool socks5,
                                                 const std::string& user, const std::string& pass,
                                                 std::chrono::seconds limit) {
    // `echo.as_echo()` points the probe at the local echo service in place of a real one.
    return loop.run(check_one(ProxyEntry{host, port, user, pass}, echo.as_echo(), socks5, limit));
  }
};

TEST_F(CheckerProbe, EveryProxyBehaviour) {
  for (const auto& c : cases()) {
    // A failed assertion then names the row it came from.
    SCOPED_TRACE(c.name);
    // A new proxy per row, so `accepted()` counts only this row's connections.
    auto& proxy = loop.serve(c.script, echo.port());
    const auto got = probe(proxy.port(), "127.0.0.1", c.socks5, c.user, c.pass, c.limit);
    if (!c.want_ip.empty()) {
      // ASSERT stops the whole test at the first failing row. The streamed error shows what the
      // probe reported.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->ip, c.want_ip);
    } else {
      // On this failure path `got` holds a value, so `got->ip` is read only then.
      ASSERT_FALSE(got.has_value()) << got->ip;
      if (c.prefix)
        EXPECT_TRUE(got.error().starts_with(c.want_error)) << got.error();
      else
        EXPECT_EQ(got.error(), c.want_error);
    }
    // One connection per behaviour, failures included: the probe makes no second attempt.
    EXPECT_EQ(proxy.accepted(), 1);
  }
}

// The user "us:er" and password "p@ss" carry ':' and '@'. They go into the Basic header without
// being refused or escaped.
TEST_F(CheckerProbe, HttpRequestIsSentExactly) {
  auto& proxy = loop.serve({read_head(), forward("GET / HTTP/1.1\r\nHost: e\r\n\r\n")}, echo.port());
  const ProxyEntry entry{"127.0.0.1", proxy.port(), "us:er", "p@ss"};
  ASSERT_TRUE(loop.run(check_one(entry, echo.as_echo(), false, 5s)));
  // The port is part of the authority here because the echo port is not 80. With port 80 (see
  // `RequestsForTheRealEchoService`) it is left out.
  const std::string authority = "127.0.0.1:" + std::to_string(echo.port());
  // Request in absolute form, to an HTTP proxy, with the header order Host, Proxy-Authorization,
  // User-Agent, Connection.
  EXPECT_EQ(proxy.received().at(0), "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                        "\r\nProxy-Authorization: Basic dXM6ZXI6cEBzcw==\r\n"
                                        "User-Agent: NerkoRovorUdazoriv\r\nConnection: close\r\n\r\n");
}

TEST_F(CheckerProbe, Socks5ExchangeIsSentExactly) {
  auto& proxy = loop.serve({read_greeting(), write(bytes({5, 2})), read_login(), write(bytes({1, 0})),
                            read_connect(), write(kConnectOk), forward()},
                           echo.port());
  const auto got = loop.run(check_one(ProxyEntry{"127.0.0.1", proxy.port(), "user", "pw"}, echo.as_echo(), true, 5s));
  ASSERT_TRUE(got) << got.error();
  const uint16_t ep = echo.port();
  const std::string want = bytes({5, 2, 0, 2}) + bytes({1, 4}) + "user" + bytes({2}) + "pw" +
                           bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + bytes({ep >> 8, ep & 0xFF}) +
                           "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep) +
                           "\r\nUser-Agent: NerkoRovorUdazoriv\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(proxy.received().at(0), want);

  // Without credentials only "no authentication" is offered.
  auto& plain = loop.serve(socks_tunnel(), echo.port());
  ASSERT_TRUE(loop.run(check_one(ProxyEntry{"127.0.0.1", plain.port(), "", ""}, echo.as_echo(), true, 5s)));
  // {5,1,0} offers one method, 0. It is followed at once by the CONNECT header {5,1,0,3}, with no
  // login between.
  EXPECT_TRUE(plain.received().at(0).starts_with(bytes({5, 1, 0, 5, 1, 0, 3})));

  // A proxy that insists on a login nobody offered gets an empty one, even when the line carries a
  // password without a user name (a long one is no reason to refuse either).
  auto& insists = loop.serve({read_greeting(), write(bytes({5, 2})), read_login(), write(bytes({1, 0})),
                              read_connect(), write(kConnectOk), forward()},
                             echo.port());
  // The 300-byte password is never sent: with no user name only method 0 is offered, and the
  // forced login stays empty.
  const ProxyEntry no_user{"127.0.0.1", insists.port(), "", std::string(300, 'p')};
  ASSERT_TRUE(loop.run(check_one(no_user, echo.as_echo(), true, 5s)));
  // After {5,1,0} comes the empty login {1,0,0}: sub-version 1 with user and password lengths of
  // 0. The CONNECT request follows.
  EXPECT_TRUE(insists.received().at(0).starts_with(bytes({5, 1, 0, 1, 0, 0, 5, 1, 0, 3})));
}

TEST_F(CheckerProbe, ConnectionFailures) {
  // Nothing listens on this port, so the connection is refused and the probe reports that the
  // proxy is down.
  auto refused = probe(closed_port(), "127.0.0.1", false, "", "", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bağlantı reddedildi (proxy kapalı)");

  // An empty host never means this machine.
  auto& proxy = loop.serve(http_answer("HTTP/1.1 200 OK\r\n\r\n1.2.3.4"), echo.port());
  auto empty = probe(proxy.port(), "", false, "", "", 5s);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Bağlanılamadı: ")) << empty.error();
  // The probe fails before any connection, though a proxy is listening on this port of 127.0.0.1.
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(CheckerProbe, HostNamesAreLookedUpAndEveryAddressIsTried) {
  // "localhost" comes from the hosts file (no DNS query). Where the file lists ::1 as well, the proxy,
  // listening on 127.0.0.1 only, refuses that address and the next one must still be tried.
  auto& proxy = loop.serve(http_answer("HTTP/1.1 200 OK\r\n\r\n203.0.113.8\n"), echo.port());
  const auto got = probe(proxy.port(), "localhost", false, "", "", 5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ip, "203.0.113.8");
}

TEST_F(CheckerProbe, OverlongSocksCredentialsAreRefusedBeforeConnecting) {
  auto& proxy = loop.serve(socks_tunnel(), echo.port());
  // Each pair has one part over the one-byte SOCKS5 login length: a 256-byte user, or a 300-byte
  // password.
  for (const auto& [user, pass] : {std::pair{std::string(256, 'u'), std::string("p")},
                                   std::pair{std::string("u"), std::string(300, 'p')}}) {
    auto got = probe(proxy.port(), "127.0.0.1", true, user, pass, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Kullanıcı adı ya da parola 255 bayttan uzun; SOCKS5 ile gönderilemez");
  }
  // The length check runs before connecting: the proxy saw no connection for either pair.
  EXPECT_EQ(proxy.accepted(), 0);
  // 255 bytes still fit in the login.
  auto& login = loop.serve({read_greeting(), write(bytes({5, 2})), read_login(), write(bytes({1, 0})),
                            read_connect(), write(kConnectOk), forward()},
                           echo.port());
  // 255 is the largest length one byte can hold, so both parts are sent.
  EXPECT_TRUE(probe(login.port(), "127.0.0.1", true, std::string(255, 'u'), std::string(255, 'p'), 5s));
  // An HTTP proxy has no such limit.
  auto& http = loop.serve({read_head(), forward("GET / HTTP/1.1\r\nHost: e\r\n\r\n")}, echo.port());
  // Basic credentials have no length byte, so a 300-byte user passes over HTTP.
  EXPECT_TRUE(probe(http.port(), "127.0.0.1", false, std::string(300, 'u'), "p", 5s));
}

TEST_F(CheckerProbe, LatencyCoversTheWholeExchange) {
  auto& slow = loop.serve({read_head(), delay(300ms), write("HTTP/1.1 200 OK\r\n\r\n203.0.113.7\n")}, echo.port());
  const auto got = probe(slow.port(), "127.0.0.1", false, "", "", 5s);
  ASSERT_TRUE(got) << got.error();
  // The delay of 300ms lies between the request and the answer. The latency must include it, so it
  // is measured over the whole exchange, not just the connect.
  EXPECT_GE(got->ms, static_cast<LatencyMs>(300));
}

TEST(CheckerProbeText, RequestsForTheRealEchoService) {
  const EchoService echo{"api.ipify.org", 80};
  EXPECT_EQ(http_proxy_request(echo, ProxyEntry{"h", 1, "", ""}),
            "GET http://api.ipify.org/ HTTP/1.1\r\nHost: api.ipify.org\r\n"
            "User-Agent: NerkoRovorUdazoriv\r\nConnection: close\r\n\r\n");
  // An empty password still ends the credentials with ':'.
  EXPECT_EQ(http_proxy_request(echo, ProxyEntry{"h", 1, "u", ""}),
            "GET http://api.ipify.org/ HTTP/1.1\r\nHost: api.ipify.org\r\nProxy-Authorization: Basic dTo=\r\n"
            "User-Agent: NerkoRovorUdazoriv\r\nConnection: close\r\n\r\n");
  // The request sent inside a SOCKS5 tunnel uses the origin form "/" and has no proxy credentials.
  EXPECT_EQ(tunnel_request(echo),
            "GET / HTTP/1.1\r\nHost: api.ipify.org\r\nUser-Agent: NerkoRovorUdazoriv\r\nConnection: close\r\n\r\n");
}

TEST(CheckerProbeText, ResponseReading) {
  struct Case {
    std::string bytes, ip, error;
  };
  const Case rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n", "203.0.113.7", ""},
      {"HTTP/1.1 200 OK\r\n\r\nfirst line\n\t198.51.100.1 \r\n203.0.113.7\n", "198.51.100.1", ""},
      {"HTTP/1.1 +200 OK\r\n\r\n203.0.113.7", "203.0.113.7", ""},
      {"HTTP/1.1 70000 OK\r\n\r\n203.0.113.7", "", "Proxy geçerli bir yanıt vermedi"},
      {"", "", "Proxy geçerli bir yanıt vermedi"},
      {"HTTP/1.1\xC2\xA0" "200\r\n\r\n203.0.113.7", "203.0.113.7", ""},  // Unicode white space separates
      {"HTTP/1.1 404 Not Found\r\n\r\n", "", "HTTP 404"},
      {"HTTP/1.1 399 Odd\r\n\r\n203.0.113.7", "203.0.113.7", ""},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF" "203.0.113.7", "", "Geçersiz yanıt"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.bytes);
    // Works on raw bytes alone, with no socket, so each row shows the parser's decision directly.
    const auto got = interpret_probe_response(c.bytes);
    if (!c.ip.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.ip);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace qj
