#pragma once
// What the page frame and the six tabs share inside src/pages: the tab bodies and the two parts used by
// two tabs (the server-addresses card and the authentication editor).

#include <string>
#include <vector>

#include "checker/check_state.hpp"
#include "pages/view.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"
#include "pages/actions.hpp"

namespace qj {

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
