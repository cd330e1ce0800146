#pragma once
// What the page frame and the six tabs share inside src/pages: the tab bodies, the two parts used by two
// tabs (the server-addresses card and the authentication editor), and the rules of the page frame and of
// the tabs whose rules are short (the tests read these without a window).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check_state.hpp"
#include "pages/view.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"
#include "pages/actions.hpp"

namespace qj {

// ---- the page frame's rules: its title, the status chips and the kind selector ----

// "{} gün {} sa" from a day on, else "{} sa {} dk".
std::string uptime_text(uint64_t seconds);
// "IPv6: çalışıyor · 100 proxy".
std::string install_chip_text(const Installation& inst);
// The kinds the kind selector offers: installations in status order, then saved lists not yet named.
std::vector<AddressKind> kinds_present(const ServerView& view, const Server& server);
// Settles `shown` from the kinds present; true when the selector row has to be drawn (two or more).
bool settle_shown_kind(const std::vector<AddressKind>& kinds, AddressKind& shown);

// ---- the tab bodies (drawn inside the page's scroll area) ----

void kind_selector(ServerView& view, const Server& server);
void kind_selector_row(const std::vector<AddressKind>& kinds, AddressKind& shown);

void general_tab(const Server& server, ServerView& view, bool busy, Pending& pending);
void status_section(const ServerView& view, Pending& pending);
void quick_actions_section(const ServerView& view, bool busy, Pending& pending);

void setup_tab(ServerView& view, bool busy, Pending& pending);
// True when the whole text is an IPv4 or IPv6 address in standard textual form (the setup tab's own
// rule; the deployment form's checks are the installer's, in remote/spec.hpp).
bool parses_as_ip(std::string_view text);
// "Rastgele üret": a new 12-symbol password, and "nerko" with five lower-case symbols as the user name
// when none is typed yet.
void generate_credentials(std::string& user, std::string& pass);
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
// The filter over the fetched lines, the size line and the suggested file name.
std::string prepare_log_filter(std::string_view filter);
bool line_matches_filter(std::string_view prepared, std::string_view line);
// "dosya: {:.1} MB".
std::string log_size_text(uint64_t bytes);
std::string log_file_name(std::string_view host, AddressKind kind);

void terminal_tab(ServerView& view, bool busy, Pending& pending);
// The ready commands.
struct QuickCommand {
  const char* label;
  const char* command;
};
inline constexpr QuickCommand kQuickCommands[] = {
    {"Disk", "df -h"},
    {"Bellek", "free -m"},
    {"Ağ adresleri", "ip -br addr"},
    {"Açık portlar", "ss -lntp | head -50"},
    {"3proxy süreçleri", "ps -o pid,etime,rss,cmd -C 3proxy"},
    {"Sistem", "uptime; uname -a; cat /etc/os-release | head -3"},
    {"Bağlantı sayısı", "ss -tn state established | wc -l"},
};
// The command a press of "Çalıştır" or Enter sends: the trimmed text, none when blank or busy.
std::optional<std::string> command_to_run(std::string_view command, bool busy);

}  // namespace qj
