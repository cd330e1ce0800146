// The address scan operation and its reader.

#include "remote/ops/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/ops/ops.hpp"
#include "remote/server_shell.hpp"
#include "remote/spec.hpp"
#include "remote/ssh.hpp"
#include "remote/text.hpp"
#include "text/ip.hpp"
#include "text/number.hpp"

namespace qj {

// The probe text as it runs on the server; parse_scan_output reads its markers QJ4IF, QJ6IF,
// QJ6TCP_CF, QJ6TCP_G, QJ6PING and QJ6ROUTE.
const std::string_view scan_probe_script = server_shell::scan;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of the six ASCII whitespace characters and never yields an empty piece, so " a\tb
// \n" gives "a" and "b"; the views point into `text`, which must outlive them.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// An unsigned 8-bit number with one optional leading "+"; anything else gives 0.
uint8_t prefix_length(std::string_view text) {
  std::optional<uint64_t> v = parse_unsigned(text);
  return v && *v <= 255 ? static_cast<uint8_t>(*v) : 0;
}

// Address text and length text of one "addr/len" entry; without "/" the length text is "0".
std::pair<std::string_view, std::string_view> split_entry(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return {entry, "0"};
  return {entry.substr(0, slash), entry.substr(slash + 1)};
}

// 2000::/3, the global unicast range.
bool global_unicast(const std::array<uint16_t, 8>& groups) { return ((groups[0] >> 8) & 0xE0) == 0x20; }

// A missing or empty marker value is unknown (nullopt), not a failure; any value other than "ok"
// counts as not reached.
std::optional<bool> probe_reached(std::string_view output, std::string_view marker) {
  std::optional<std::string> v = marker_value(output, marker);
  if (!v || v->empty()) return std::nullopt;
  return *v == "ok";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// A missing marker reads as empty text, so a partial output yields empty lists and unknown probes
// rather than an error.
ScanResult parse_scan_output(std::string_view output, const std::optional<asio::ip::address>& peer) {
  ScanResult r;

  const std::string v4 = marker_value(output, "QJ4IF").value_or(std::string());
  for (std::string_view entry : split_whitespace(v4)) {
    auto [addr, len] = split_entry(entry);
    // A text longer than fifteen characters, the longest dotted quad, is skipped before the strict
    // parse.
    if (addr.size() > 15) continue;
    std::optional<std::array<uint8_t, 4>> parsed = parse_ipv4_strict(addr);
    if (!parsed) continue;
    r.ipv4_addresses.push_back(ScanAddress{std::string(addr), prefix_length(len), is_public_ipv4(*parsed)});
  }

  const std::string v6 = marker_value(output, "QJ6IF").value_or(std::string());
  for (std::string_view entry : split_whitespace(v6)) {
    auto [addr, len] = split_entry(entry);
    std::optional<std::array<uint16_t, 8>> parsed = parse_ipv6_text(addr);
    // Only 2000::/3 survives: 2a01:… has top byte 0x2a, and 0x2a & 0xE0 is 0x20, so it is kept,
    // while fe80:… gives 0xE0 and is dropped; IPv6 entries are never marked public.
    if (!parsed || !global_unicast(*parsed)) continue;
    r.ipv6_addresses.push_back(ScanAddress{std::string(addr), prefix_length(len), false});
  }
  // Shorter texts first: the server's own short address before the many long ones a set adds.
  std::stable_sort(r.ipv6_addresses.begin(), r.ipv6_addresses.end(), [](const ScanAddress& a, const ScanAddress& b) {
    // Length first, then text, so among equal lengths the order is lexical; the stable sort keeps
    // duplicate entries in the order they were found.
    if (a.address.size() != b.address.size()) return a.address.size() < b.address.size();
    return a.address < b.address;
  });

  // Set only when the SSH peer is a public IPv4 address, and it is the only input to the NAT check
  // below.
  if (peer && peer->is_v4() && is_public_ipv4(peer->to_v4().to_bytes())) r.connected_ipv4 = peer->to_v4().to_string();
  // The peer's own global IPv6 address wins; otherwise the first entry after sorting, which is the
  // shortest, stands in as the public address.
  if (peer && peer->is_v6() && (peer->to_v6().to_bytes()[0] & 0xE0) == 0x20) {
    r.public_ipv6 = peer->to_v6().to_string();
  } else if (!r.ipv6_addresses.empty()) {
    r.public_ipv6 = r.ipv6_addresses.front().address;
  }

  r.ipv6_tests = {Ipv6Probe{"TCP (Cloudflare)", probe_reached(output, "QJ6TCP_CF")},
                  Ipv6Probe{"TCP (Google)", probe_reached(output, "QJ6TCP_G")},
                  Ipv6Probe{"Ping", probe_reached(output, "QJ6PING")}};
  // Reachable when any probe said ok; a probe with no answer counts as not reached.
  r.ipv6_reachable = std::any_of(r.ipv6_tests.begin(), r.ipv6_tests.end(),
                                 [](const Ipv6Probe& p) { return p.reached == true; });

  std::optional<std::string> route = marker_value(output, "QJ6ROUTE");
  // An empty route text is kept as absent, the same as a missing marker.
  if (route && !route->empty()) r.ipv6_route = std::move(route);

  if (r.connected_ipv4) {
    r.behind_nat = std::none_of(r.ipv4_addresses.begin(), r.ipv4_addresses.end(),
                                [&](const ScanAddress& a) { return a.address == *r.connected_ipv4; });
  }
  r.ipv4_suggestion = join(public_ipv4_addresses(r.ipv4_addresses), ", ");
  if (!r.ipv6_addresses.empty()) {
    const ScanAddress& first = r.ipv6_addresses.front();
    r.ipv6_suggestion = first.address;
    const uint8_t len = first.prefix_len;
    // Keeps the first address's length only when it is 64, 48, 36 or 32, so a /128 address
    // suggests "64".
    r.subnet_suggestion = (len == 64 || len == 48 || len == 36 || len == 32) ? std::to_string(len) : "64";
  }
  return r;
}

std::vector<std::string> format_prefix_list(const std::vector<ScanAddress>& addresses) {
  std::vector<std::string> out;
  for (const ScanAddress& a : addresses) out.push_back(fmt::format("{}/{}", a.address, a.prefix_len));
  return out;
}

std::vector<std::string> public_ipv4_addresses(const std::vector<ScanAddress>& addresses) {
  std::vector<std::string> out;
  for (const ScanAddress& a : addresses)
    if (a.is_public) out.push_back(a.address);
  return out;
}

std::string scan_log_text(const ScanResult& r) {
  auto list = [](const std::vector<ScanAddress>& a) {
    return a.empty() ? std::string("yok") : shortened_listing(format_prefix_list(a), "adres");
  };
  // The word "yok" stands for an empty list, and "—" for an address that was not found.
  return fmt::format("IPv4: {}\nIPv6: {}\nBağlanılan genel IPv4: {}  ·  Genel IPv6: {}", list(r.ipv4_addresses),
                     list(r.ipv6_addresses), r.connected_ipv4.value_or("—"), r.public_ipv6.value_or("—"));
}

asio::awaitable<OpResult> op_ip_scan(JobContext ctx, ConnectParams conn) {
  set_stage(ctx, "Bağlanılıyor", 0.2f);
  SshResult connected = co_await connect_and_log(ctx, std::move(conn));
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);
  const std::optional<asio::ip::address> peer = session.peer_ip;

  set_stage(ctx, "IP adresleri taranıyor", 0.5f);
  auto out = co_await exec_with_timeout(session, std::string(scan_probe_script), 60);
  if (!out) co_return std::unexpected(out.error());
  // Without the end marker the probe was cut off, and nothing from its output is parsed.
  if (out->find("QJ_PROBE_DONE") == std::string::npos) {
    co_return std::unexpected(std::string("Tarama sonucu okunamadı"));
  }

  ScanResult result = parse_scan_output(*out, peer);
  log_line(ctx, scan_log_text(result));
  JobUpdate update;
  update.scan = std::move(result);
  send_job_update(ctx, std::move(update));

  // The scan update has already gone out by this point, but a lost session still fails the job.
  if (auto lost = session_lost(session)) co_return std::unexpected(std::move(*lost));
  co_await ssh_disconnect(std::move(session));
  co_return std::string("Tarama tamamlandı");
}

}  // namespace qj
