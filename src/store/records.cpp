#include "store/records.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

namespace qj {

std::string_view variant_name(AddressKind v) { return v == AddressKind::Ipv6 ? "Ipv6" : "Ipv4"; }
std::string_view variant_name(ProxyProtocol v) { return v == ProxyProtocol::Http ? "Http" : "Socks5"; }
std::string_view variant_name(AuthMethod v) { return v == AuthMethod::Password ? "Password" : "Key"; }
std::string_view variant_name(ProxyAuth v) {
  switch (v) {
    case ProxyAuth::Random: return "Random";
    case ProxyAuth::Manual: return "Manual";
    case ProxyAuth::None: return "None";
    case ProxyAuth::Whitelist: return "Whitelist";
  }
  return "Random";
}

Server new_server(uint64_t id) {
  Server s;
  s.id = id;
  return s;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at `i`; gives its length (1 for a stray byte, which is never white space).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    out = b < 0x80 ? b : 0xFFFD;
    return 1;
  }
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t n = decode_at(text, begin, c);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t n = decode_at(text, start, c);
    if (start + n != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string server_label(const Server& server) {
  return trim_unicode(server.name).empty() ? server.host : server.name;
}

ConnectParams connect_params(const Server& s) {
  return ConnectParams{s.host, s.port, s.user, s.method, s.password, s.key, s.passphrase, s.host_key};
}

uint64_t next_list_revision() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

const SavedList* find_saved_list(const Server& server, AddressKind kind) {
  for (const auto& l : server.lists)
    if (l.kind == kind) return &l;
  return nullptr;
}

void set_saved_list(Server& server, AddressKind kind, std::string text, uint64_t count) {
  uint64_t now = unix_now();
  remove_saved_list(server, kind);
  server.lists.push_back(SavedList{kind, std::move(text), count, now});
}

void remove_saved_list(Server& server, AddressKind kind) {
  std::erase_if(server.lists, [kind](const SavedList& l) { return l.kind == kind; });
}

void remove_server(std::vector<Server>& servers, uint64_t id) {
  std::erase_if(servers, [id](const Server& s) { return s.id == id; });
}

DeployForm default_deploy_form() { return DeployForm{}; }

std::string_view address_kind_text(AddressKind kind) { return variant_name(kind); }

std::string kind_and_flag_text(AddressKind kind, bool flag) {
  return fmt::format("({}, {})", variant_name(kind), flag ? "true" : "false");
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

uint64_t allocate_server_id(Store& store) {
  if (store.next_id == 0) store.next_id = 1;
  uint64_t id = store.next_id;
  store.next_id = id + 1;
  return id;
}

uint64_t max_server_id(const std::vector<Server>& servers, uint64_t start) {
  uint64_t m = start;
  for (const auto& s : servers) m = std::max(m, s.id);
  return m;
}

void repair_next_id(Store& store) {
  if (store.next_id == 0) store.next_id = max_server_id(store.servers, 0) + 1;
}

}  // namespace qj
