#pragma once
// The rules of the server list: the status word of a row and the search.

#include <string>
#include <string_view>

#include "pages/view.hpp"
#include "store/records.hpp"
#include "ui/style.hpp"

namespace qj {

struct StatusWord {
  std::string text;
  Rgba colour;
};
// The coloured word of a server's row from its page state (none: never shown or never read).
StatusWord status_word(const ServerView* view);
// The search rule: the lower-cased label or the host as stored holds `key` (already lower-cased).
bool server_matches_search(const Server& server, std::string_view key);

}  // namespace qj
