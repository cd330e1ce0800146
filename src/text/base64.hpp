#pragma once
// Base64 with the standard alphabet and "=" padding (OpenSSL's encoder).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qj {

std::string base64_encode(std::string_view bytes);

// The same text cut into lines of 76 characters, each (the last too) ended by LF, as `base64 -d` reads it.
std::string base64_lines(std::span<const uint8_t> bytes);

// The bytes of standard Base64 text with "=" padding (OpenSSL's decoder); line breaks and blanks are
// skipped. Nothing when anything else is in the text or a group of four is left unfinished.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace qj
