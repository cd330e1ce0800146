#pragma once
// The rules of a server's page frame: its title, the status chips and the kind selector.

#include <cstdint>
#include <string>
#include <vector>

#include "pages/view.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

// "{} gün {} sa" from a day on, else "{} sa {} dk".
std::string uptime_text(uint64_t seconds);
// "IPv6: çalışıyor · 100 proxy".
std::string install_chip_text(const Installation& inst);
// The kinds the kind selector offers: installations in status order, then saved lists not yet named.
std::vector<AddressKind> kinds_present(const ServerView& view, const Server& server);
// Settles `shown` from the kinds present; true when the selector row has to be drawn (two or more).
bool settle_shown_kind(const std::vector<AddressKind>& kinds, AddressKind& shown);

}  // namespace qj
