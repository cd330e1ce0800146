#pragma once
// The parts of the server pages that are not drawing: status words and chip texts, the kind selector's
// rule, the export shapes of a proxy list, the line pickers of the proxy test, the management tab's input
// checks and the log filter. The pages call these every frame; the tests call them without a window.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/style.hpp"
#include "checker/check_state.hpp"
#include "pages/view.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

// "IPv6" or "IPv4".
std::string_view kind_word(AddressKind kind);
AddressKind installation_kind(const Installation& inst);
// The first installation of that kind in the view's last status; none when no status was read.
const Installation* find_installation(const ServerView& view, AddressKind kind);
// True when the whole text is an IPv4 or IPv6 address in standard textual form.
bool parses_as_ip(std::string_view text);

// Full lower-casing of UTF-8 text (Latin, Greek and Cyrillic letters; "İ" becomes "i" and a combining dot).
std::string lower_unicode(std::string_view text);

// ---- server list ----

struct StatusWord {
  std::string text;
  Rgba colour;
};
// The coloured word of a server's row from its page state (none: never shown or never read).
StatusWord status_word(const ServerView* view);
// The search rule: the lower-cased label or the host as stored holds `key` (already lower-cased).
bool server_matches_search(const Server& server, std::string_view key);

// ---- page frame ----

// "{} gün {} sa" from a day on, else "{} sa {} dk".
std::string uptime_text(uint64_t seconds);
// "IPv6: çalışıyor · 100 proxy".
std::string install_chip_text(const Installation& inst);
// The server's title on its page: the name when it is not blank, else the host.
std::string page_title(const Server& server);
// The kinds the kind selector offers: installations in status order, then saved lists not yet named.
std::vector<AddressKind> kinds_present(const ServerView& view, const Server& server);
// Settles `shown` from the kinds present; true when the selector row has to be drawn (two or more).
bool settle_shown_kind(const std::vector<AddressKind>& kinds, AddressKind& shown);
// After the management cards: a refused value wins, else any pending request clears the old message.
void apply_manage_error(std::string& manage_error, const std::string& frame_failure, bool any_pending);

// ---- proxies: list and export ----

// The protocol the Proxyler tab assumes for the shown kind.
ProxyProtocol shown_protocol(const ServerView& view, const Server& server, AddressKind kind);
std::string_view protocol_word(ProxyProtocol protocol);     // "http" / "socks5"
std::string_view protocol_display(ProxyProtocol protocol);  // "HTTP" / "SOCKS5"
std::string_view export_format_label(ExportFormat format);
// One export line; none when the line is not a proxy.
std::optional<std::string> format_export_line(std::string_view line, ExportFormat format,
                                              std::string_view protocol_word);
// The whole export, lines joined with CRLF, no line end after the last.
std::string format_proxy_list(std::string_view text, ExportFormat format, ProxyProtocol protocol);
// The host with every '.' and ':' turned into '-', for suggested file names.
std::string file_name_host(std::string_view host);
// Lines at LF, a CR before the LF removed, no empty line after a final LF; blank lines kept.
std::vector<std::string_view> split_lines(std::string_view text);
// The same into `lines`, which is emptied first and keeps its memory.
void split_lines_into(std::string_view text, std::vector<std::string_view>& lines);

// ---- proxies: test ----

bool non_blank_line(std::string_view line);
std::vector<std::string> first_non_blank_lines(std::string_view text, uint64_t n);
std::vector<std::string> non_blank_lines(std::string_view text);
// The "İlk" field: trimmed unsigned number; unreadable gives 100, 0 gives 1.
uint64_t test_count_value(std::string_view text);
bool result_matches_filter(TestFilter filter, const CheckRow& row);
// Positions of the rows the filter shows, in row order.
std::vector<std::size_t> filtered_results(const std::vector<CheckRow>& rows, TestFilter filter);
// For each working row, its line in the stored list under the row's label; unknown labels skipped.
std::vector<std::string> working_lines(const std::vector<CheckRow>& rows,
                                       const std::map<std::string, std::string>& index);
// True when working_lines would not be empty (stops at the first one).
bool any_working_line(const std::vector<CheckRow>& rows, const std::map<std::string, std::string>& index);
// "ort. {} ms": none when no row has a latency.
std::optional<std::string> average_latency_text(const std::vector<CheckRow>& rows);

// ---- proxies: what the tab keeps between frames (the types are in pages/view.hpp) ----

std::vector<std::string> working_lines(const std::vector<CheckRow>& rows, const LineIndex& index);
bool any_working_line(const std::vector<CheckRow>& rows, const LineIndex& index);
// Brings the cache to `list` (none: empty); true when it was rebuilt.
bool refresh_list_cache(ListCache& cache, const SavedList* list);
// The index of the cached list, built now when not built yet.
const LineIndex& list_cache_index(ListCache& cache);
// Brings the tally to the state's rows and `filter`. Call with the state's mutex held.
void follow_results(ResultTally& tally, const CheckState& state, TestFilter filter);
// average_latency_text of the rows taken in.
std::optional<std::string> average_latency_text(const ResultTally& tally);
// True when a row taken in has `ok` set and the label `key`; `rows` are the rows the tally follows.
bool working_label(const ResultTally& tally, const std::vector<CheckRow>& rows, std::string_view key);
// any_working_line over index_lines_by_key(text), without an index: the first line of the list whose key
// is the label of a working row answers. `rows` are the rows the tally follows.
bool any_working_listed(const ResultTally& tally, const std::vector<CheckRow>& rows, std::string_view text);
// The same question asked a piece at a time: looks at no more than `lines` lines from the byte `from`
// on (0 at the start) and moves `from` past them; none while the answer is not known yet.
std::optional<bool> any_working_listed_step(const ResultTally& tally, const std::vector<CheckRow>& rows,
                                            std::string_view text, std::size_t& from, std::size_t lines);

// ---- management checks (the messages are the ones shown under the service card) ----

// Trimmed, one optional '+', digits only, at most 32 bits.
std::optional<uint32_t> parse_u32_field(std::string_view text);
std::expected<std::string, std::string> check_add_ip(std::string_view text);
std::expected<uint32_t, std::string> check_add_count(std::string_view text);
// The largest number of proxies one delete may take: count - 1, at least 1.
uint64_t delete_bound(uint64_t count);
std::expected<uint32_t, std::string> check_delete_count(std::string_view text, uint64_t count);
std::expected<uint32_t, std::string> check_port(std::string_view text);
std::expected<uint32_t, std::string> check_rotation(std::string_view text);
// "Uygula": Random and None as they are, Manual after check_credentials; anything else as Random.
std::expected<AuthPlan, std::string> check_manage_auth(ProxyAuth auth, std::string_view user, std::string_view pass);
// "Şifreleri yenile" only for the random and the single-user modes.
bool can_renew_passwords(const Installation& inst);
// "Şu an: {}{}".
std::string current_auth_text(const Installation& inst);

// ---- logs ----

std::string prepare_log_filter(std::string_view filter);
bool line_matches_filter(std::string_view prepared, std::string_view line);
// "dosya: {:.1} MB".
std::string log_size_text(uint64_t bytes);
std::string log_file_name(std::string_view host, AddressKind kind);

// ---- server dialog ----

// The port field: trimmed, optional '+', digits, at most 65535.
std::optional<uint16_t> parse_port_field(std::string_view text);
// The key file's text, or "Anahtar dosyası okunamadı: {}".
std::expected<std::string, std::string> read_key_file(const std::string& path);

// ---- terminal ----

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
