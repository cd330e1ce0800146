/*
 * Checks the text fields of the management tab and derives its authentication plan and
 * current-auth text from an installation's metadata. Each check trims and parses the text, then
 * returns either the accepted value or the message to show under the field. The numeric checks
 * share parse_u32_field, so each range applies only after the 32-bit limit. apply_manage_error
 * then merges a frame's refused value and its pending requests into the one shown message.
 */
#include "pages/tab_manage_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "remote/markers.hpp"
#include "remote/spec.hpp"
#include "text/ip.hpp"
#include "text/number.hpp"
#include "text/space.hpp"

namespace qj {

std::optional<uint32_t> parse_u32_field(std::string_view text) {
  // parse_unsigned yields a wider value, so anything above 4294967295 is refused here instead of
  // wrapping in the cast.
  auto n = parse_unsigned(trim_unicode(text));
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::expected<std::string, std::string> check_add_ip(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.size() <= 15) {
    // The accepted address is rebuilt from the four parsed parts, not taken from the typed text.
    if (auto a = parse_ipv4_strict(t)) return fmt::format("{}.{}.{}.{}", (*a)[0], (*a)[1], (*a)[2], (*a)[3]);
  }
  return std::unexpected(std::string("Geçerli bir IPv4 adresi girin"));
}

std::expected<uint32_t, std::string> check_add_count(std::string_view text) {
  auto n = parse_u32_field(text);
  if (n && *n >= 1 && *n <= 10000) return *n;
  return std::unexpected(std::string("Eklenecek proxy sayısı 1-10000 olmalı"));
}

// count 5 gives 4, so one proxy always remains; counts 1 and 0 both give 1.
uint64_t delete_bound(uint64_t count) { return std::max<uint64_t>(1, count == 0 ? 0 : count - 1); }

std::expected<uint32_t, std::string> check_delete_count(std::string_view text, uint64_t count) {
  const uint64_t bound = delete_bound(count);
  auto n = parse_u32_field(text);
  if (n && *n >= 1 && *n <= bound) return *n;
  return std::unexpected(fmt::format("Silinecek sayı 1 ile {} arasında olmalı", bound));
}

std::expected<uint32_t, std::string> check_port(std::string_view text) {
  auto n = parse_u32_field(text);
  if (n && *n >= 1025 && *n <= 65000) return *n;
  return std::unexpected(std::string("Port 1025-65000 arası olmalı"));
}

std::expected<uint32_t, std::string> check_rotation(std::string_view text) {
  auto n = parse_u32_field(text);
  if (n && *n >= 1 && *n <= 60) return *n;
  return std::unexpected(std::string("Rotasyon aralığı 1-60 dakika olmalı"));
}

std::expected<AuthPlan, std::string> check_manage_auth(ProxyAuth auth, std::string_view user, std::string_view pass) {
  AuthPlan plan;
  // Only None and Manual set the kind, so any other value returns a default-constructed plan.
  if (auth == ProxyAuth::None) {
    plan.kind = ProxyAuth::None;
  } else if (auth == ProxyAuth::Manual) {
    auto pair = check_credentials(user, pass);
    if (!pair) return std::unexpected(pair.error());
    plan.kind = ProxyAuth::Manual;
    plan.user = pair->first;
    plan.pass = pair->second;
  }
  return plan;
}

bool can_renew_passwords(const Installation& inst) {
  const std::string auth = meta_value(inst, "AUTH");
  return auth == "proxy1" || auth == "proxy2";
}

std::string current_auth_text(const Installation& inst) {
  std::string extra;
  if (meta_value(inst, "AUTH") == "proxy2") extra = fmt::format(" ({})", meta_value(inst, "USER"));
  return fmt::format("Şu an: {}{}", auth_label_from_meta(inst), extra);
}

void apply_manage_error(std::string& manage_error, const std::string& frame_failure, bool any_pending) {
  // With no refused value and nothing pending, the previous message is kept as it is.
  if (!frame_failure.empty()) manage_error = frame_failure;
  else if (any_pending) manage_error.clear();
}

}  // namespace qj
