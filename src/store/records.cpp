/*
 * Builds and edits the stored records: new servers, the saved proxy lists per address kind, server
 * ids, and the label and connection values taken from a server. Saved lists are replaced, never
 * edited: set_saved_list drops every list of a kind and appends a fresh one, which draws a new
 * revision. Ids come from Store::next_id, which allocate_server_id advances and repair_next_id
 * fills in after reading when it is 0.
 */
#include "store/records.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "store/names.hpp"
#include "text/space.hpp"

namespace qj {

Server new_server(uint64_t id) {
  Server s;
  s.id = id;
  return s;
}

std::string server_label(const Server& server) {
  // A name of only blanks, such as "  ", counts as no name, so the host is shown; a name that is
  // not blank is returned untrimmed.
  return trim_unicode(server.name).empty() ? server.host : server.name;
}

ConnectParams connect_params(const Server& s) {
  return ConnectParams{s.host, s.port, s.user, s.method, s.password, s.key, s.passphrase, s.host_key};
}

uint64_t next_list_revision() {
  static std::atomic<uint64_t> last{0};
  // Relaxed order is enough because only distinct values matter. The first call returns 1.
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
  // SavedList is built without a revision, so its member initializer draws a new one; this is what
  // tells holders that the text changed.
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

std::optional<AddressKind> address_kind_from_word(std::string_view word) {
  auto named = [word](std::string_view lower) {
    // Only the word is folded: an ASCII capital gains 32, so 'V' (86) becomes 'v' (118). The
    // lengths must match too, so "ipv4 " is no kind.
    return std::ranges::equal(word, lower, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
  };
  if (named("ipv4")) return AddressKind::Ipv4;
  if (named("ipv6")) return AddressKind::Ipv6;
  return std::nullopt;
}

std::string kind_and_flag_text(AddressKind kind, bool flag) {
  return fmt::format("({}, {})", variant_name(kind), flag ? "true" : "false");
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // A time before the epoch would give a negative count, which the unsigned cast cannot hold, so
  // it becomes 0.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

uint64_t allocate_server_id(Store& store) {
  // 0 is never handed out: a next_id of 0 yields id 1 and leaves next_id at 2.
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
  // Folding from 0 gives 0 without servers, so next_id becomes 1. With ids 3 and 7 it becomes 8.
  if (store.next_id == 0) store.next_id = max_server_id(store.servers, 0) + 1;
}

}  // namespace qj
