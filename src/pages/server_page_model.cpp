/*
 * Formats the texts and settles the kind choice for a server page's frame: the uptime and
 * installation-chip strings, and the address kinds found in the read status and the saved lists.
 * kinds_present's list is meant for settle_shown_kind, which writes `shown` only when there is
 * exactly one kind and returns true only for two or more.
 */
#include "pages/server_page_model.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qj {

std::string uptime_text(uint64_t seconds) {
  if (seconds >= 86400) return fmt::format("{} gün {} sa", seconds / 86400, (seconds % 86400) / 3600);
  return fmt::format("{} sa {} dk", seconds / 3600, (seconds % 3600) / 60);
}

std::string install_chip_text(const Installation& inst) {
  return fmt::format("{}: {} · {} proxy", kind_word(installation_kind(inst)), inst.running ? "çalışıyor" : "durdurulmuş",
                     inst.count);
}

std::vector<AddressKind> kinds_present(const ServerView& view, const Server& server) {
  std::vector<AddressKind> kinds;
  auto add = [&](AddressKind k) {
    if (std::ranges::find(kinds, k) == kinds.end()) kinds.push_back(k);
  };
  if (view.install_status)
    for (const Installation& inst : view.install_status->installations) add(installation_kind(inst));
  for (const SavedList& list : server.lists) add(list.kind);
  return kinds;
}

bool settle_shown_kind(const std::vector<AddressKind>& kinds, AddressKind& shown) {
  if (kinds.empty()) return false;
  if (kinds.size() == 1) {
    shown = kinds.front();
    return false;
  }
  return true;
}

}  // namespace qj
