/*
 * Turns the deployment form into a checked DeploySpec and that spec into the installer's
 * standard-input answers, summary rows and server command lines, and does the same for
 * management-menu requests. validate_form checks the form and normalize_prefix reduces a typed
 * IPv6 prefix to its canonical leading groups. deploy_answers then writes the spec as one answer
 * per line. A management request passes check_manage_request (no control characters in the
 * verbatim fields) and check_manage_for_set (what the chosen set allows) before manage_answers
 * writes it, and manage_refusal reads the installer's output for a refusal line.
 */
#include "remote/spec.hpp"

#include <algorithm>
#include <cstdio>

#include "remote/echo_hosts.hpp"
#include "remote/server_shell.hpp"
#include "text/base64.hpp"
#include "text/number.hpp"
#include "text/space.hpp"
#include "text/ip.hpp"

namespace qj {

namespace {

// ASCII digits only, independent of the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only for groups that passed is_hex_group.
uint16_t hex_value(std::string_view s) {
  uint16_t v = 0;
  // At most four hex digits reach this loop, so v fits in 16 bits: "ffff" gives 65535.
  for (char c : s) v = static_cast<uint16_t>(v * 16 + hex_digit(c));
  return v;
}

bool is_hex_group(std::string_view s) {
  // An empty group, as from a trailing or doubled colon, and any group longer than four digits are
  // both refused.
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (hex_digit(c) < 0) return false;
  }
  return true;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Unsigned 32-bit decimal after trimming: an optional "+", then digits only, no overflow.
std::optional<uint32_t> read_u32(std::string_view text) {
  // parse_unsigned is capped at UINT32_MAX, so the cast cannot narrow.
  const auto v = parse_unsigned(trim_unicode(text), UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::string hex_text(unsigned v) {
  char buf[8];
  // Lower-case hex without leading zeros: 0x0db8 gives "db8". Callers pass 16-bit groups, so at
  // most four digits plus the terminator are written.
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::string_view auth_plan_label(ProxyAuth kind) {
  switch (kind) {
    case ProxyAuth::Random: return "Rastgele kullanıcı/şifre";
    case ProxyAuth::Manual: return "Tek kullanıcı/şifre";
    case ProxyAuth::None: return "Şifresiz";
    case ProxyAuth::Whitelist: return "IP beyaz listesi";
  }
  // Reached only for a value outside the enumerators; it falls back to the Random label.
  return "Rastgele kullanıcı/şifre";
}

}  // namespace

// ---- addresses ----

bool is_public_ipv4(const std::array<uint8_t, 4>& a) {
  // Rejects 0/8, 10/8, loopback, 100.64/10, link-local, 172.16/12, 192.168/16, the three
  // documentation /24 blocks and everything from 240 up. For 172.31.x the test 31 & 0xF0 gives 16,
  // so it is rejected; for 172.32.x it gives 32, so it passes.
  const unsigned b0 = a[0], b1 = a[1], b2 = a[2];
  if (b0 == 0 || b0 == 10 || b0 == 127) return false;
  if (b0 == 100 && (b1 & 0xC0) == 64) return false;  // 100.64.0.0/10
  if (b0 == 169 && b1 == 254) return false;
  if (b0 == 172 && (b1 & 0xF0) == 16) return false;  // 172.16.0.0/12
  if (b0 == 192 && b1 == 0 && b2 == 2) return false;
  if (b0 == 192 && b1 == 168) return false;
  if (b0 == 198 && b1 == 51 && b2 == 100) return false;
  if (b0 == 203 && b1 == 0 && b2 == 113) return false;
  if (b0 >= 240) return false;
  return true;
}

// ---- form validation ----

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : split(text, ',')) {
    const std::string_view t = trim_unicode(part);
    // Pieces that are empty after trimming are dropped: " a, ,b " gives "a" and "b".
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::expected<std::pair<std::string, std::string>, std::string> check_credentials(std::string_view user,
                                                                                  std::string_view pass) {
  // The trimmed texts are what is returned, so surrounding spaces never reach the installer's
  // answers.
  const std::string_view u = trim_unicode(user);
  const std::string_view p = trim_unicode(pass);
  // ASCII only: every byte of a multibyte UTF-8 character fails this test, so such characters make
  // the name or password invalid.
  auto letter_or_digit = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool user_ok = u.size() >= 2 && u.size() <= 32;
  for (char c : u) {
    if (!letter_or_digit(c) && c != '_' && c != '.' && c != '-') user_ok = false;
  }
  if (!user_ok) return std::unexpected(std::string("Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -)"));
  bool pass_ok = p.size() >= 3 && p.size() <= 48;
  for (char c : p) {
    if (!letter_or_digit(c) && std::string_view("_.!@#%*-").find(c) == std::string_view::npos) pass_ok = false;
  }
  if (!pass_ok) return std::unexpected(std::string("Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -)"));
  return std::pair<std::string, std::string>(u, p);
}

std::optional<std::array<uint16_t, 8>> parse_prefix_groups(std::string_view prefix, std::string_view subnet) {
  // The "::" shorthand is refused here. normalize_prefix tries full-address parsing before this
  // function.
  if (prefix.find("::") != std::string_view::npos) return std::nullopt;
  const auto parts = split(prefix, ':');
  // /64 needs 4 groups, /48 and /36 need 3, and anything else (here /32) needs 2.
  const std::size_t want = subnet == "64" ? 4 : (subnet == "48" || subnet == "36") ? 3 : 2;
  // More groups than the subnet needs are fine ("2001:db8:0:1" typed for a /48 gives 2001:db8:0): the
  // user often pastes the /64 the provider shows. Fewer are not.
  if (parts.size() < want || parts.size() > 8) return std::nullopt;
  for (std::string_view p : parts) {
    if (!is_hex_group(p)) return std::nullopt;
  }
  std::array<uint16_t, 8> out{};
  // Groups beyond `want` were checked as hex but are not stored; the rest of the array stays zero.
  for (std::size_t i = 0; i < want; ++i) out[i] = hex_value(parts[i]);
  if (subnet == "36") {
    // For /36 the third group must be one digit, the top nibble of that group: "a" gives 10 * 4096
    // = 0xa000.
    if (parts[2].size() != 1) return std::nullopt;
    out[2] = static_cast<uint16_t>(out[2] * 4096);
  }
  return out;
}

std::expected<std::string, std::string> normalize_prefix(std::string_view prefix, std::string_view subnet) {
  std::string text(trim_unicode(prefix));
  // Only ASCII letters can make a valid prefix, so ASCII lower-casing is enough here.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A typed length ("/64") is dropped; anything else after the slash is left to fail the parse.
  if (const std::size_t slash = text.rfind('/'); slash != std::string::npos) {
    const std::string_view after = std::string_view(text).substr(slash + 1);
    bool digits = !after.empty() && after.size() <= 3;
    for (char c : after) digits = digits && is_digit(c);
    if (digits) text.resize(slash);
  }
  text = std::string(trim_unicode(text));

  auto groups = parse_ipv6_text(text);
  // The full-address form is tried first. "2001:db8:ac01::5" for /48 parses as an address, and
  // only its first three groups are kept below.
  if (!groups) groups = parse_prefix_groups(text, subnet);
  if (!groups) {
    const char* count = "2";
    const char* example = "2001:19f0";
    if (subnet == "64") {
      count = "4", example = "2001:19f0:ac01:1234";
    } else if (subnet == "48") {
      count = "3", example = "2001:19f0:ac01";
    } else if (subnet == "36") {
      count = "3", example = "2001:19f0:a";
    }
    return std::unexpected("IPv6 prefix biçimi geçersiz. /" + std::string(subnet) + " için ilk " + count +
                           " bloğu (ör. " + example + ") ya da sunucunuzdaki tam IPv6 adresini girin.");
  }
  const auto& g = *groups;
  // The top three bits must be 001, so the first group must lie in 0x2000-0x3fff. The fe8-feb
  // texts are the link-local fe80::/10 block, which gets its own message.
  if ((g[0] & 0xE000) != 0x2000) {
    if (text.starts_with("fe8") || text.starts_with("fe9") || text.starts_with("fea") || text.starts_with("feb")) {
      return std::unexpected(std::string(
          "fe80 ile başlayan adres yerel (link-local) bir adrestir, internete çıkamaz. Sunucunuzdaki 2… veya 3… "
          "ile başlayan global IPv6 adresini girin. Sunucunuzda böyle bir adres yoksa sağlayıcınızdan IPv6 "
          "bloğu isteyin."));
    }
    return std::unexpected(std::string(
        "Bu adres internete çıkabilen (global) bir IPv6 değil. Sunucunuzdaki 2… veya 3… ile başlayan IPv6 "
        "adresini girin."));
  }
  // Example: "2001:0DB8:00A1" for /48 gives "2001:db8:a1". For /36 only the top nibble of group 2
  // is written (0xa000 >> 12 gives "a"). /32 keeps two groups.
  std::string out = hex_text(g[0]) + ":" + hex_text(g[1]);
  if (subnet == "64") {
    out += ":" + hex_text(g[2]) + ":" + hex_text(g[3]);
  } else if (subnet == "48") {
    out += ":" + hex_text(g[2]);
  } else if (subnet == "36") {
    out += ":" + hex_text(g[2] >> 12);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> parse_whitelist(std::string_view text) {
  std::vector<std::string> entries = split_comma_list(text);
  // An empty list is reported first. Then the first invalid entry is reported, and only after that
  // the count, so a long list with one bad IP names that IP.
  if (entries.empty()) return std::unexpected(std::string("Beyaz liste için en az bir IP girin"));
  for (const std::string& e : entries) {
    if (!parse_ipv4_strict(e) && !parse_ipv6_text(e)) return std::unexpected("Geçersiz IP: " + e);
  }
  if (entries.size() > 50) return std::unexpected(std::string("En fazla 50 IP"));
  return entries;
}

std::expected<DeploySpec, std::string> validate_form(const DeployForm& form) {
  DeploySpec spec;
  spec.auth.kind = form.auth;
  // Random and None carry no user, password or IP list.
  if (form.auth == ProxyAuth::Manual) {
    auto cred = check_credentials(form.auth_user, form.auth_pass);
    if (!cred) return std::unexpected(cred.error());
    spec.auth.user = std::move(cred->first);
    spec.auth.pass = std::move(cred->second);
  } else if (form.auth == ProxyAuth::Whitelist) {
    auto ips = parse_whitelist(form.auth_ips);
    if (!ips) return std::unexpected(ips.error());
    spec.auth.ips = std::move(*ips);
  }
  spec.socks5 = form.protocol == ProxyProtocol::Socks5;
  spec.log = form.log;

  if (form.kind == AddressKind::Ipv4) {
    const std::vector<std::string> entries = split_comma_list(form.ipv4);
    for (const std::string& e : entries) {
      // The length test runs before the strict parse. An empty list passes; the summary then shows
      // the server's main IP.
      if (e.size() > 15 || !parse_ipv4_strict(e)) return std::unexpected("Geçersiz IPv4: " + e);
    }
    if (entries.size() > 256) return std::unexpected(std::string("En fazla 256 IPv4 adresi"));
    const auto port = read_u32(form.port);
    if (!port || *port < 1025 || *port > 65000) return std::unexpected(std::string("Port 1025-65000 arası olmalı"));
    spec.ipv4 = join(entries, ",");
    spec.port = *port;
    spec.ipv4_mode = true;
    // The IPv4 set returns here, so the prefix, subnet, count and rotation fields keep their
    // defaults.
    return spec;
  }

  // The subnet is checked first because normalize_prefix's group count and output both depend on
  // it.
  if (form.subnet != "64" && form.subnet != "48" && form.subnet != "36" && form.subnet != "32") {
    return std::unexpected(std::string("Subnet 64/48/36/32 olmalı"));
  }
  auto prefix = normalize_prefix(form.prefix, form.subnet);
  if (!prefix) return std::unexpected(prefix.error());
  const auto count = read_u32(form.count);
  if (!count || *count < 1 || *count > 100000) {
    return std::unexpected(std::string("Proxy adedi 1-100000 arası olmalı"));
  }
  // With rotation off, spec.rotation stays empty, and deploy_answers then sends no minutes line.
  if (form.rotation) {
    const auto minutes = read_u32(form.rotation_min);
    if (!minutes || *minutes < 1 || *minutes > 60) {
      return std::unexpected(std::string("Rotasyon sıklığı 1-60 dakika olmalı"));
    }
    spec.rotation = *minutes;
  }
  spec.prefix = std::move(*prefix);
  spec.subnet = form.subnet;
  spec.count = *count;
  return spec;
}

std::vector<std::pair<std::string, std::string>> spec_summary(const DeploySpec& spec) {
  std::vector<std::pair<std::string, std::string>> rows;
  const bool v6 = !spec.ipv4_mode;
  // The IPv6 rows and the IPv4 rows are placed around the shared ones, so the row order differs
  // between the two modes.
  if (v6) {
    rows.emplace_back("Prefix", spec.prefix);
    rows.emplace_back("Subnet", "/" + spec.subnet);
    rows.emplace_back("Adet", std::to_string(spec.count));
  }
  rows.emplace_back("Protokol", spec.socks5 ? "SOCKS5" : "HTTP");
  rows.emplace_back("Kimlik doğrulama", std::string(auth_plan_label(spec.auth.kind)));
  if (!v6) {
    rows.emplace_back("IPv4", spec.ipv4.empty() ? std::string("Sunucu ana IP") : spec.ipv4);
    rows.emplace_back("Başlangıç portu", std::to_string(spec.port));
  }
  rows.emplace_back("Log", spec.log ? "Açık" : "Kapalı");
  if (v6) {
    rows.emplace_back("Rotasyon", spec.rotation ? std::to_string(*spec.rotation) + " dakikada bir" : "Kapalı");
  }
  if (spec.auth.kind == ProxyAuth::Manual) rows.emplace_back("Kullanıcı", spec.auth.user);
  if (spec.auth.kind == ProxyAuth::Whitelist) rows.emplace_back("İzinli IP", join(spec.auth.ips, ", "));
  return rows;
}

// ---- installer answers and script runner ----

std::vector<std::string> auth_answers(const AuthPlan& auth) {
  switch (auth.kind) {
    case ProxyAuth::Random: return {"1"};
    case ProxyAuth::Manual: return {"2", auth.user, auth.pass};
    case ProxyAuth::None: return {"3"};
    case ProxyAuth::Whitelist: return {"4", join(auth.ips, ",")};
  }
  return {"1"};
}

std::string deploy_answers(const DeploySpec& spec) {
  // Every answer is one line. Example for IPv4, HTTP, None, no addresses, port 3128, log off:
  // lines "1", "", "1", "3", "3128", "h", then "", "0", "", joined as
  // "1\n\n1\n3\n3128\nh\n\n0\n\n".
  std::vector<std::string> lines{"1"};
  const std::string protocol = spec.socks5 ? "2" : "1";
  const std::vector<std::string> auth = auth_answers(spec.auth);
  if (spec.ipv4_mode) {
    lines.push_back(spec.ipv4);
    lines.push_back(protocol);
    lines.insert(lines.end(), auth.begin(), auth.end());
    lines.push_back(std::to_string(spec.port));
    lines.push_back(spec.log ? "e" : "h");
  } else {
    lines.push_back(spec.prefix);
    lines.push_back(spec.subnet);
    lines.push_back(std::to_string(spec.count));
    lines.push_back(protocol);
    lines.insert(lines.end(), auth.begin(), auth.end());
    lines.push_back(spec.log ? "e" : "h");
    lines.push_back(spec.rotation ? "e" : "h");
    if (spec.rotation) lines.push_back(std::to_string(*spec.rotation));
  }
  lines.insert(lines.end(), {"", "0", ""});
  return join(lines, "\n") + "\n";
}

std::string run_script_command(std::string_view script, uint32_t limit_secs,
                               const std::optional<asio::ip::address>& peer) {
  std::string text;
  text.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    // A CR is dropped only when an LF follows it; a lone CR is kept.
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    text += script[i];
  }
  std::string public_ipv4;
  // The peer's address is passed only when it is a public IPv4; otherwise the argument is empty.
  // The script travels Base64-encoded, so its content passes through the single-quoting unchanged.
  if (peer && peer->is_v4() && is_public_ipv4(peer->to_v4().to_bytes())) public_ipv4 = peer->to_v4().to_string();
  return shell_command(server_shell::run_script, {public_ipv4, std::to_string(limit_secs), base64_encode(text)});
}

std::string selftest_command(std::string_view list_path, bool socks5, bool ipv4) {
  // Each space-separated word of the URL constant becomes its own positional argument after the
  // list path and the scheme.
  std::vector<std::string_view> args = {list_path, socks5 ? "socks5h" : "http"};
  std::string_view urls = ipv4 ? kSelftestUrlsIpv4 : kSelftestUrlsIpv6;
  while (!urls.empty()) {
    const std::size_t blank = urls.find(' ');
    args.push_back(urls.substr(0, blank));
    urls = blank == std::string_view::npos ? std::string_view() : urls.substr(blank + 1);
  }
  return shell_command(server_shell::deploy_selftest, args);
}

// ---- deployment's IPv6 check ----

bool first_address_in_prefix(const std::vector<std::string>& addresses, std::string_view prefix,
                             std::string_view subnet) {
  // Only the short group form is accepted here, so a prefix containing "::" always gives false.
  const auto net = parse_prefix_groups(prefix, subnet);
  if (!net) return false;
  // A subnet that is not a number is compared as /64.
  const uint32_t bits = read_u32(subnet).value_or(64);
  for (const std::string& text : addresses) {
    const auto addr = parse_ipv6_text(text);
    if (!addr) continue;
    bool same = true;
    uint32_t left = std::min<uint32_t>(bits, 128);
    for (std::size_t i = 0; i < 8 && left > 0 && same; ++i) {
      const uint32_t take = std::min<uint32_t>(left, 16);
      // Compares 16 bits per group until the subnet's bits run out. For /36, groups 0 and 1 are
      // compared whole, then take is 4, so the mask is 0xF000 on group 2.
      const auto mask = static_cast<uint16_t>(0xFFFF << (16 - take));
      same = ((*addr)[i] & mask) == ((*net)[i] & mask);
      left -= take;
    }
    if (same) return true;
  }
  return false;
}

std::vector<std::string> ipv6_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) {
    const std::string_view t = trim_unicode(line);
    // Each trimmed line that parses as an IPv6 address is kept; every other line is dropped.
    if (parse_ipv6_text(t)) out.emplace_back(t);
  }
  return out;
}

// ---- management menu ----

std::string manage_request_label(const ManageRequest& r) {
  switch (r.kind) {
    case ManageKind::SetAuth: {
      // A SetAuth whose kind is Whitelist gets the Random label. This matches manage_answer_lines,
      // which sends the Random answers for every kind besides Manual and None.
      const ProxyAuth k = r.auth.kind == ProxyAuth::Whitelist ? ProxyAuth::Random : r.auth.kind;
      return "Kimlik doğrulama: " + std::string(auth_plan_label(k));
    }
    case ManageKind::RenewPasswords: return "Şifreleri yenile";
    case ManageKind::WhitelistAdd: return "Beyaz listeye IP ekle";
    case ManageKind::WhitelistClear: return "Beyaz listeyi temizle";
    case ManageKind::AddProxies: return std::to_string(r.count) + " proxy ekle";
    case ManageKind::AddIp: return "IP ekle: " + r.address;
    case ManageKind::DeleteLast: return "Son " + std::to_string(r.count) + " proxy sil";
    case ManageKind::SetLog: return std::string("Log kaydı ") + (r.log_on ? "aç" : "kapat");
    case ManageKind::SetRotation: return "Rotasyon: " + std::to_string(r.minutes) + " dakikada bir";
    case ManageKind::RotationOff: return "Rotasyonu kapat";
    case ManageKind::RotateNow: return "Şimdi rotasyon yap";
    case ManageKind::SetPort: return "Başlangıç portu: " + std::to_string(r.port);
  }
  return "";
}

std::vector<std::string> manage_answer_lines(const ManageRequest& r) {
  switch (r.kind) {
    case ManageKind::SetAuth:
      if (r.auth.kind == ProxyAuth::Manual) return {"6", "1", "2", r.auth.user, r.auth.pass};
      if (r.auth.kind == ProxyAuth::None) return {"6", "1", "3"};
      return {"6", "1", "1"};
    case ManageKind::RenewPasswords: return {"6", "3"};
    case ManageKind::WhitelistAdd: return {"7", "1", join(r.ips, ",")};
    case ManageKind::WhitelistClear: return {"7", "3", "e"};
    case ManageKind::AddProxies: return {"4", "3", std::to_string(r.count)};
    // AddIp and AddProxies send the same leading answers and differ only in the value;
    // check_manage_for_set keeps each one to its own set.
    case ManageKind::AddIp: return {"4", "3", r.address};
    case ManageKind::DeleteLast: return {"4", "4", std::to_string(r.count)};
    case ManageKind::SetLog: return {"5", "1"};
    case ManageKind::SetRotation: return {"8", "1", std::to_string(r.minutes)};
    case ManageKind::RotationOff: return {"8", "2"};
    case ManageKind::RotateNow: return {"8", "3"};
    case ManageKind::SetPort: return {"4", "1", std::to_string(r.port)};
  }
  return {};
}

std::string manage_answers(const ManageRequest& request) {
  std::vector<std::string> lines = manage_answer_lines(request);
  // The three closing lines follow the request's own answers in every case, including the empty
  // list of an unknown kind.
  lines.insert(lines.end(), {"", "0", "0"});
  return join(lines, "\n") + "\n";
}

std::optional<std::string> manage_refusal(std::string_view output) {
  constexpr std::string_view mark = "✗";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t at = line.find(mark);
    if (at == std::string_view::npos) continue;
    // A refusal line holds "✗", optional spaces, "HATA" and an optional colon. "  ✗ HATA: port
    // kullanımda" gives "port kullanımda". The first such line wins, and lines with "✗" but no
    // "HATA" are skipped.
    std::string_view rest = line.substr(at + mark.size());
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with("HATA")) continue;
    rest.remove_prefix(4);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    rest = trim_unicode(rest);
    // A refusal marker with no text after it still counts as a refusal and gets the generic
    // message.
    return rest.empty() ? std::string("Sunucu değişikliği reddetti") : std::string(rest);
  }
  return std::nullopt;
}

// ---- answer-line safety ----

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Each answer is one line of the installer's input, so a newline inside a value would shift
    // every later answer. C0 codes and DEL are caught here, and C1 codes as their two-byte UTF-8
    // form below.
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<void, std::string> check_manage_request(const ManageRequest& r) {
  const std::string tail = " satır sonu ya da kontrol karakteri içeremez";
  switch (r.kind) {
    case ManageKind::SetAuth:
      // Only the values sent verbatim are checked; the numeric answers come from std::to_string
      // and cannot hold such characters.
      if (r.auth.kind != ProxyAuth::Manual) break;
      if (has_control_char(r.auth.user)) return std::unexpected("Kullanıcı adı" + tail);
      if (has_control_char(r.auth.pass)) return std::unexpected("Şifre" + tail);
      break;
    case ManageKind::WhitelistAdd:
      for (const std::string& ip : r.ips) {
        if (has_control_char(ip)) return std::unexpected("Beyaz liste IP'si" + tail);
      }
      break;
    case ManageKind::AddIp:
      if (has_control_char(r.address)) return std::unexpected("IP adresi" + tail);
      break;
    default:
      break;
  }
  return {};
}

// The largest count DeleteLast accepts for each set: 255 for IPv4 and 99,999 for IPv6.
uint32_t manage_delete_bound(AddressKind kind) { return kind == AddressKind::Ipv4 ? 255 : 99'999; }

std::expected<void, std::string> check_manage_for_set(const ManageRequest& r, AddressKind kind) {
  const bool v4 = kind == AddressKind::Ipv4;
  switch (r.kind) {
    case ManageKind::AddProxies:
      if (v4) return std::unexpected(std::string("IPv4 setinde adet ile proxy ekleme yok; IPv4 setine IP eklenir"));
      if (r.count < 1 || r.count > 100'000)
        return std::unexpected(std::string("Eklenecek proxy sayısı 1-100000 olmalı"));
      break;
    case ManageKind::AddIp: {
      if (!v4) return std::unexpected(std::string("IPv6 setinde IP ekleme yok; IP eklemek IPv4 setine özgü"));
      const std::optional<std::array<uint8_t, 4>> a =
          r.address.size() <= 15 ? parse_ipv4_strict(r.address) : std::nullopt;
      if (!a) return std::unexpected(std::string("Geçerli bir IPv4 adresi girin"));
      const unsigned b0 = (*a)[0], b1 = (*a)[1];
      // Loopback and private ranges get their own messages; every other non-public address falls
      // to the general message below.
      if (b0 == 127) {
        return std::unexpected(r.address + " geri döngü (loopback) adresi; bu adresteki proxy'ye dışarıdan ulaşılamaz");
      }
      if (b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168)) {
        return std::unexpected(r.address + " özel ağ adresi; bu adresteki proxy'ye internetten ulaşılamaz");
      }
      if (!is_public_ipv4(*a)) {
        return std::unexpected(r.address +
                               " internete açık bir adres değil; bu adresteki proxy'ye dışarıdan "
                               "ulaşılamaz");
      }
      break;
    }
    case ManageKind::DeleteLast:
      if (r.count < 1 || r.count > manage_delete_bound(kind)) {
        return std::unexpected("Silinecek sayı 1 ile " + std::to_string(manage_delete_bound(kind)) +
                               " arasında olmalı");
      }
      break;
    case ManageKind::SetRotation:
    case ManageKind::RotationOff:
    case ManageKind::RotateNow:
      if (v4) return std::unexpected(std::string("IPv4 setinde adres rotasyonu yok"));
      if (r.kind == ManageKind::SetRotation && (r.minutes < 1 || r.minutes > 60)) {
        return std::unexpected(std::string("Rotasyon aralığı 1-60 dakika olmalı"));
      }
      break;
    case ManageKind::SetPort:
      // The same range validate_form enforces for the starting port.
      if (r.port < 1025 || r.port > 65000) return std::unexpected(std::string("Port 1025-65000 arası olmalı"));
      break;
    default: break;
  }
  return {};
}

}  // namespace qj
