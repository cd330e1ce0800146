#pragma once
// The server pages the window frame calls: the server list on the left, the central panel, and the bodies
// of the two modal windows whose outcome the frame carries out.

#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace qj {

// The left side panel's body.
void server_panel(App& app);
// The central panel's body: banner, the welcome page or the selected server's page; hands the page's
// requests to handle_action.
void central_panel(App& app);
// The native open dialog for the key file: the chosen path, or none when cancelled.
using OpenDialog = std::function<std::optional<std::string>()>;
// The add/edit dialog's body; reports what the user asked for in this frame. Without `open_dialog`,
// "Dosyadan seç…" opens the platform's own dialog.
DialogRequests server_dialog_body(ServerForm& form, const OpenDialog& open_dialog = {});

struct ConfirmOutcome {
  bool confirmed = false;
  bool cancelled = false;
};
// The confirmation window's body.
ConfirmOutcome confirm_dialog_body(const ConfirmTexts& texts);

}  // namespace qj
