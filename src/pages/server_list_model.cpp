/*
 * Builds the coloured status word for a server's list row from its last-read install status, and
 * applies the list search to a server's label and host.
 */
#include "pages/server_list_model.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pages/unicode.hpp"

namespace qj {

StatusWord status_word(const ServerView* view) {
  if (!view || !view->install_status) return {"durum bilinmiyor", kHintColour};
  const auto& insts = view->install_status->installations;
  if (insts.empty() && view->install_status->hidden) return {"kurulumlar görülemiyor", kHintColour};
  if (insts.empty()) return {"kurulum yok", kHintColour};
  // One running installation is enough to make the row "running". The proxy total adds up every
  // installation's count, stopped ones included: 100 running plus 50 stopped shows 150.
  if (std::ranges::any_of(insts, [](const Installation& i) { return i.running; })) {
    uint64_t total = 0;
    for (const Installation& i : insts) total += i.count;
    return {fmt::format("çalışıyor · {} proxy", total), kSuccess};
  }
  return {"durdurulmuş", kCancelledColour};
}

bool server_matches_search(const Server& server, std::string_view key) {
  if (key.empty()) return true;
  // Only the label is lower-cased; the host is compared as stored, so an upper-case letter in a
  // host never matches the lower-cased key.
  if (lower_unicode(server_label(server)).find(key) != std::string::npos) return true;
  return server.host.find(key) != std::string::npos;
}

}  // namespace qj
