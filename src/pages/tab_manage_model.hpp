#pragma once
// The rules of "Yönetim": the checks of its fields (the messages are the ones shown under the refused
// row), the authentication it applies and what it tells of the current one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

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
// After the management cards: a refused value wins, else any pending request clears the old message.
void apply_manage_error(std::string& manage_error, const std::string& frame_failure, bool any_pending);

}  // namespace qj
