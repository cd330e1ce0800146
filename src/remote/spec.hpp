#pragma once
// The deployment form's checks, the answer lines that drive the installer and management menus, and the
// command lines that run a built-in script or test a new proxy on the server. Pure text work: nothing here
// touches a socket, a file or a job.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

// ---- addresses ----

// False for this-network, private, shared, loopback, link-local, documentation and reserved ranges.
bool is_public_ipv4(const std::array<uint8_t, 4>& address);

// ---- form validation ----

// Split at every ",", trim each piece (Unicode white space), drop the empty ones, keep the order.
std::vector<std::string> split_comma_list(std::string_view text);

// The trimmed (user, password) pair, or the user message / the password message.
std::expected<std::pair<std::string, std::string>, std::string> check_credentials(std::string_view user,
                                                                                  std::string_view pass);

// Eight groups from a bare group list ("2001:db8:1" for /48); nothing when it is not one. For "36" the
// third piece is one hex digit, the top four bits of group 3.
std::optional<std::array<uint16_t, 8>> parse_prefix_groups(std::string_view prefix, std::string_view subnet);

// The prefix reduced to the groups of its subnet ("2001:db8:0:1" for /64, "2001:db8:a" for /36), from a
// group list or from a full address; or the format, link-local or non-global message.
std::expected<std::string, std::string> normalize_prefix(std::string_view prefix, std::string_view subnet);

// Client addresses for an IP whitelist, as typed (trimmed); 1 to 50 complete IPv4 or IPv6 addresses.
std::expected<std::vector<std::string>, std::string> parse_whitelist(std::string_view text);

// The checked deployment plan, or the first problem as one message.
std::expected<DeploySpec, std::string> validate_form(const DeployForm& form);

// (label, value) rows for the confirmation and the deployment log; never the password.
std::vector<std::pair<std::string, std::string>> spec_summary(const DeploySpec& spec);

// ---- installer answers and script runner ----

// "1" / "2", user, password / "3" / "4", addresses joined with ",".
std::vector<std::string> auth_answers(const AuthPlan& auth);

// The installer's whole standard input for this plan, LF-separated, ending with LF.
std::string deploy_answers(const DeploySpec& spec);

// One shell line that runs `script` (carried as Base64) under bash with TERM, LANG and QJ_PUBLIC_IPV4 set,
// stops it after `limit_secs` and prints "QJ_RUN_DONE_<status>". QJ_PUBLIC_IPV4 is the peer address only
// when that is a public IPv4 address.
std::string run_script_command(std::string_view script, uint32_t limit_secs,
                               const std::optional<asio::ip::address>& peer);

// The server-side test of the first proxy in the list file at `list_path` through the IP-echo services.
std::string selftest_command(std::string_view list_path, bool socks5, bool ipv4);

// ---- deployment's IPv6 check ----

// True at the first address (parsed as a whole IPv6 address; others are skipped) whose first n bits equal
// those of the prefix, n being the subnet read as a number (64 when it is not one).
bool first_address_in_prefix(const std::vector<std::string>& addresses, std::string_view prefix,
                             std::string_view subnet);

// Every line of `text` that, trimmed, is a complete IPv6 address, as that trimmed text, in order.
std::vector<std::string> ipv6_lines(std::string_view text);

// ---- management menu ----

// "Kimlik doğrulama: Tek kullanıcı/şifre", "50 proxy ekle", ...
std::string manage_request_label(const ManageRequest& request);

// The menu's answer lines for this request (without the closing "", "0", "0").
std::vector<std::string> manage_answer_lines(const ManageRequest& request);

// The whole standard input of a management run: the answer lines, "", "0", "0", each ended by LF.
std::string manage_answers(const ManageRequest& request);

// The reason of the first "✗ HATA" line of a management run's output: the script refused the change (or
// could not make it) and says why. Nothing when no such line was printed.
std::optional<std::string> manage_refusal(std::string_view output);

// ---- answer-line safety ----

// True when the text holds a C0 control character (line breaks included), DEL or a C1 control character.
// Such a text sent as one answer line would split into several answers and drive other menu entries.
bool has_control_char(std::string_view text);

// Every text of the request that goes to the menu as typed (SetAuth's Manual user and password,
// WhitelistAdd's addresses, AddIp's address) must be free of control characters; otherwise a message that
// names the field. The command line and op_manage call this before anything is sent.
std::expected<void, std::string> check_manage_request(const ManageRequest& request);

// The request against the set it goes to, before anything is sent: a request that this kind of set does
// not have, a number outside what its menu accepts, an address no proxy could be reached on (loopback,
// private or otherwise not public). Whether an address is the server's own is known only on the server,
// whose script refuses it. The command line and op_manage call this.
std::expected<void, std::string> check_manage_for_set(const ManageRequest& request, AddressKind kind);

// The largest DeleteLast count a set of this kind can take (one proxy always stays).
uint32_t manage_delete_bound(AddressKind kind);

}  // namespace qj
