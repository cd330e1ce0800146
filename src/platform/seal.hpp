#pragma once
// Sealing of the data file for the current user. On Windows this is the data-protection service (DPAPI,
// CryptProtectData/CryptUnprotectData, bound to the Windows user, never prompting). On Linux it is
// AES-256-GCM under a random per-user key kept outside the data folder and mixed with the machine id, so
// a file copied to another user or machine does not open either.

#include <expected>
#include <string>
#include <string_view>

namespace qj {

enum class SealDirection { Seal, Unseal };

// The fixed optional entropy (20 ASCII characters); a sealed blob opens only with the entropy it was
// sealed with.
inline constexpr std::string_view kSealEntropy = "QJ-nerko-veri-kilit1";
static_assert(kSealEntropy.size() == 20);

// The failure messages. The Windows build names DPAPI; the Linux build names its own protection.
std::string_view seal_failed_message();
std::string_view unseal_failed_message();

// The settings window's line on how the data file is protected on this platform.
std::string_view seal_protection_hint();

// The platform call itself with an explicit entropy (tests use another one to show it is bound to it).
std::expected<std::string, std::string> seal_transform(std::string_view bytes, SealDirection direction,
                                                       std::string_view entropy);

// seal_transform with kSealEntropy; any failure gives seal_failed_message().
std::expected<std::string, std::string> dpapi_transform(std::string_view bytes, SealDirection direction);
std::expected<std::string, std::string> seal_data(std::string_view bytes);
// Every failure becomes unseal_failed_message().
std::expected<std::string, std::string> unseal_data(std::string_view bytes);

#ifndef _WIN32
// Where the Linux layer keeps its per-user key: $XDG_DATA_HOME (when absolute) or ~/.local/share, then
// "nerko-proxy-yonetici/veri-anahtari".
std::string seal_key_path();
#endif

}  // namespace qj
