/*
 * After trim_unicode and the removal of any scheme prefix, a pasted line is read in one of three
 * shapes, chosen by whether it holds '@' and whether it starts with '['; each shape fills host,
 * port and optional credentials. proxy_key turns a parsed entry back into a label without
 * credentials, which build_check_rows uses for row labels and index_lines_by_key for matching
 * stored lines.
 */
#include "checker/proxy_line.hpp"

#include <array>

#include "text/number.hpp"
#include "text/space.hpp"

namespace qj {
namespace {

// Splits at ':' into at most `max` (up to 4) fields; the last field keeps any further ':'. No heap:
// lists of a million lines go through here.
struct Fields {
  std::array<std::string_view, 4> part;
  size_t count = 0;
  // A field the line did not have reads as an empty string, so a missing user or password stays
  // empty.
  std::string operator[](size_t i) const { return i < count ? std::string(part[i]) : std::string(); }
};

Fields split_colon(std::string_view text, size_t max) {
  Fields out;
  // At most max - 1 cuts are made: "h:1:u:p:w" with max 4 gives "h", "1", "u" and "p:w".
  while (out.count + 1 < max) {
    const size_t c = text.find(':');
    if (c == std::string_view::npos) break;
    out.part[out.count++] = text.substr(0, c);
    text.remove_prefix(c + 1);
  }
  // The remainder is always stored, so count is at least 1, even for empty text.
  out.part[out.count++] = text;
  return out;
}

}  // namespace

std::optional<uint16_t> parse_port_text(std::string_view text) {
  const auto value = parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  // parse_unsigned was bounded by 65535, so the cast keeps the value.
  return static_cast<uint16_t>(*value);
}

std::optional<ProxyEntry> parse_proxy_line(std::string_view line) {
  std::string_view t = trim_unicode(line);
  if (t.empty() || t.front() == '#') return std::nullopt;

  // Tools write the same proxy with a scheme in front; the order matters ("http://socks5://h:1" loses
  // both, "socks5://http://h:1" only the first), and each is taken off once at most.
  static constexpr std::array<std::string_view, 5> kSchemes = {"http://", "https://", "socks5://",
                                                               "socks5h://", "socks://"};
  for (const auto scheme : kSchemes)
    if (t.starts_with(scheme)) t.remove_prefix(scheme.size());
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;  // a bare scheme ("socks://") names no proxy

  ProxyEntry entry;
  // The last '@' splits, so "u:p@ss@h:1" gives the credentials "u:p@ss" and the address "h:1".
  if (const size_t at = t.rfind('@'); at != std::string_view::npos) {
    // user:pass@address, the password may itself hold '@' and ':'.
    const std::string_view creds = t.substr(0, at);
    const std::string_view address = t.substr(at + 1);
    std::string_view port_text;
    if (!address.empty() && address.front() == '[') {
      const size_t close = address.find("]:", 1);
      if (close == std::string_view::npos) return std::nullopt;
      entry.host = std::string(address.substr(1, close - 1));
      port_text = address.substr(close + 2);
    } else {
      // The last ':' splits, so an unbracketed host may keep colons of its own.
      const size_t colon = address.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      entry.host = std::string(address.substr(0, colon));
      port_text = address.substr(colon + 1);
    }
    const auto port = parse_port_text(port_text);
    if (!port) return std::nullopt;
    entry.port = *port;
    // The first ':' splits, so the password keeps any later colons.
    if (const size_t colon = creds.find(':'); colon != std::string_view::npos) {
      entry.user = std::string(creds.substr(0, colon));
      entry.pass = std::string(creds.substr(colon + 1));
    } else {
      entry.user = std::string(creds);
    }
    return entry;
  }

  if (t.front() == '[') {
    const size_t close = t.find(']', 1);
    // The bracket must be closed and followed at once by ':' and a port; "[::1]" alone fails here.
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return std::nullopt;
    entry.host = std::string(t.substr(1, close - 1));
    // At most three fields: port, user and password, with the password keeping any ':'.
    const auto fields = split_colon(t.substr(close + 2), 3);
    const auto port = parse_port_text(fields.part[0]);
    if (!port) return std::nullopt;
    entry.port = *port;
    entry.user = fields[1];
    entry.pass = fields[2];
    return entry;
  }

  const auto fields = split_colon(t, 4);
  // A host with no ':' has no port and is not a proxy.
  if (fields.count < 2) return std::nullopt;
  // Only this plain form forgives blanks around the port ("1.2.3.4: 8080").
  const auto port = parse_port_text(trim_unicode(fields.part[1]));
  if (!port) return std::nullopt;
  entry.host = fields[0];
  entry.port = *port;
  entry.user = fields[2];
  entry.pass = fields[3];
  return entry;
}

std::string proxy_key(const ProxyEntry& entry) {
  // Any ':' in the host is taken as an IPv6 address and bracketed, like the "[v6]:port" input
  // form.
  const bool bracket = entry.host.find(':') != std::string::npos;
  const std::string port = std::to_string(entry.port);
  std::string key;
  key.reserve(entry.host.size() + port.size() + 3);
  if (bracket) key += '[';
  key += entry.host;
  key += bracket ? "]:" : ":";
  key += port;
  return key;
}

std::vector<std::optional<ProxyEntry>> parse_proxy_lines(const std::vector<std::string>& lines) {
  std::vector<std::optional<ProxyEntry>> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(parse_proxy_line(line));
  return out;
}

std::vector<CheckRow> build_check_rows(const std::vector<std::string>& lines,
                                       const std::vector<std::optional<ProxyEntry>>& parsed) {
  std::vector<CheckRow> rows;
  rows.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    CheckRow row;
    // A line that has no counterpart in parsed counts as unreadable.
    if (i < parsed.size() && parsed[i]) {
      row.label = proxy_key(*parsed[i]);
    } else {
      row.label = std::string(trim_unicode(lines[i]));
      row.error = "Geçersiz satır (atlandı)";
      row.done = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::string, std::string> index_lines_by_key(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A '\r' is removed only before a '\n', which covers CRLF files; the key comes from the parsed
    // entry, not from the raw text.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (const auto entry = parse_proxy_line(line)) out.insert_or_assign(proxy_key(*entry), std::string(line));
  }
  return out;
}

}  // namespace qj
