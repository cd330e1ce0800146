#pragma once
// What the page frame and the six tabs share inside src/pages: the tab bodies, the two parts used by two
// tabs (the server-addresses card and the authentication editor), and a few layout helpers ImGui lacks.

#include <imgui.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "pages/logic.hpp"

namespace qj {

using Pending = std::vector<UiAction>;

// ---- layout helpers ----

// A row of items that moves to the next line when the next item would not fit; widths are known before
// each item is drawn.
class FlowRow {
 public:
  FlowRow();
  // Call before drawing an item `width` points wide.
  void next(float width);

 private:
  float right_;
  bool first_ = true;
};

// Widths of the items the rows measure ahead.
float button_width(std::string_view text);
float pill_width(std::string_view text);
float hint_width(std::string_view text);
float text_width(std::string_view text);

// A hint that stays on its line (no wrapping), for rows.
void hint_inline(std::string_view text);
// A label in a colour that stays on its line.
void coloured_inline(std::string_view text, Rgba colour);
// A one-line text field with a grey hint shown while it is empty.
bool text_field(const char* id, std::string& value, float width, const char* hint_text = nullptr,
                ImGuiInputTextFlags flags = 0);

// A frame with corner radius 8 and inner margin 8 around `content`, which gets the inner width; with a
// 1-point border in the theme's colour and/or a fill.
void framed(const std::function<void(float)>& content, bool border, std::optional<Rgba> fill);

// ---- the tab bodies (drawn inside the page's scroll area) ----

void kind_selector(ServerView& view, const Server& server);
void kind_selector_row(const std::vector<AddressKind>& kinds, AddressKind& shown);

void general_tab(const Server& server, ServerView& view, bool busy, Pending& pending);
void status_section(const ServerView& view, Pending& pending);
void quick_actions_section(const ServerView& view, bool busy, Pending& pending);

void setup_tab(ServerView& view, bool busy, Pending& pending);
// The last scan; with a form, the buttons that copy the suggestions into it.
void server_ips_section(const ScanResult& scan, DeployForm* form);
// The authentication options; `whitelist` adds the whitelist option and its field; `salt` keeps the
// grids of two editors apart.
void auth_editor(ProxyAuth& value, std::string& user, std::string& pass, std::string* whitelist, const char* salt);
void deploy_button(bool busy, const DeployForm& form, std::string& form_error, Pending& pending);

void proxies_tab(const Server& server, ServerView& view, bool busy, Pending& pending);
// Drawn while the caller holds `state.mutex`.
void proxy_test_section(ServerView& view, const SavedList* list, CheckState& state, Pending& pending,
                        AddressKind kind, ProxyProtocol protocol, const Server& server);

void management_tab(const Server& server, ServerView& view, bool busy, Pending& pending);
void logs_tab(const Server& server, ServerView& view, bool busy, Pending& pending);
void terminal_tab(ServerView& view, bool busy, Pending& pending);

}  // namespace qj
