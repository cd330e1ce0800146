#pragma once
// The server pages as the window's panels call them: the server list, the welcome page, a server's page
// and the bodies of the two modal windows, with the rules of the list and the server dialog. They draw
// from what they are given and report what the user asked for; the caller carries it out.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/view.hpp"
#include "store/records.hpp"
#include "pages/actions.hpp"
#include "ui/style.hpp"

namespace qj {

// ---- server list ----

struct ServerListOutcome {
  bool add = false;                   // "+ Ekle"
  std::optional<uint64_t> clicked;    // the row clicked
};
// The left side panel's body: "Sunucular" with "+ Ekle", the search box from seven servers on (it edits
// `search`) and one row per server; `running` holds the servers with a running job.
ServerListOutcome server_list_panel(const std::vector<Server>& servers, const std::map<uint64_t, ServerView>& views,
                                    std::optional<uint64_t> selected, const std::vector<uint64_t>& running,
                                    std::string& search);

struct StatusWord {
  std::string text;
  Rgba colour;
};
// The coloured word of a server's row from its page state (none: never shown or never read).
StatusWord status_word(const ServerView* view);
// The search rule: the lower-cased label or the host as stored holds `key` (already lower-cased).
bool server_matches_search(const Server& server, std::string_view key);

// ---- central panel ----

// The page shown while no server is selected; true when "+ İlk sunucumu ekle" was pressed.
bool welcome_page(std::string_view data_folder);
// A server's page: header, status chips, tab bar (it changes `tab`) and the selected tab's body; the
// requests of its buttons are appended to `pending`. Returns the screen y at which the tab's body starts
// (below the tab bar's line).
float server_page(const Server& server, ServerView& view, ServerTab& tab, bool busy, Pending& pending);

// ---- modal windows ----

// What the server dialog asked for in one frame.
struct DialogRequests {
  bool save = false;
  bool save_and_test = false;
  bool close = false;
};
// The native open dialog for the key file: the chosen path, or none when cancelled.
using OpenDialog = std::function<std::optional<std::string>()>;
// The add/edit dialog's body; reports what the user asked for in this frame. Without `open_dialog`,
// "Dosyadan seç…" opens the platform's own dialog.
DialogRequests server_dialog_body(ServerForm& form, const OpenDialog& open_dialog = {});
// The port field: trimmed, optional '+', digits, at most 65535.
std::optional<uint16_t> parse_port_field(std::string_view text);
// The key file's text, or "Anahtar dosyası okunamadı: {}".
std::expected<std::string, std::string> read_key_file(const std::string& path);

// The texts of the confirmation window.
struct ConfirmTexts {
  std::string title;
  std::string text;
  std::string button;
  bool dangerous = false;
};
struct ConfirmOutcome {
  bool confirmed = false;
  bool cancelled = false;
};
// The confirmation window's body.
ConfirmOutcome confirm_dialog_body(const ConfirmTexts& texts);

}  // namespace qj
