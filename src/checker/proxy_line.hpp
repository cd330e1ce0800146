#pragma once
// Proxy lines as people paste them: "host:port:user:pass", "[v6]:port:user:pass", "user:pass@host:port",
// with or without a scheme in front. One line becomes one ProxyEntry; proxy_key is the label of a proxy in
// the tester and the key that matches a tested proxy back to its line in a stored list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check_state.hpp"

namespace qj {

struct ProxyEntry {
  std::string host;  // as written; a bracketed IPv6 address without its brackets
  uint16_t port = 0;
  std::string user;  // empty: the proxy is used without credentials
  std::string pass;  // may hold ':' and '@'
  bool operator==(const ProxyEntry&) const = default;
};

// The unsigned 16-bit reading used for ports and HTTP status codes: one optional '+', then digits only.
std::optional<uint16_t> parse_port_text(std::string_view text);

// One line; no value when the line is blank, a comment or not a proxy.
std::optional<ProxyEntry> parse_proxy_line(std::string_view line);

// "host:port", or "[host]:port" when the host holds a ':'. Credentials never show.
std::string proxy_key(const ProxyEntry& entry);

// One result per line, in order.
std::vector<std::optional<ProxyEntry>> parse_proxy_lines(const std::vector<std::string>& lines);

// The rows a test run starts from: readable lines wait for their probe, unreadable ones are finished
// at once with "Geçersiz satır (atlandı)". `parsed` pairs with `lines` by position.
std::vector<CheckRow> build_check_rows(const std::vector<std::string>& lines,
                                       const std::vector<std::optional<ProxyEntry>>& parsed);

// Key of every readable line of a stored list against the line as it stands there (line end removed).
// A later line with the same key wins.
std::map<std::string, std::string> index_lines_by_key(std::string_view text);

}  // namespace qj
