#pragma once
// Base64 with the standard alphabet and "=" padding (OpenSSL's encoder).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qj {

std::string base64_encode(std::string_view bytes);

// The same text cut into lines of 76 characters, each (the last too) ended by LF, as `base64 -d` reads it.
std::string base64_lines(std::span<const uint8_t> bytes);

}  // namespace qj
