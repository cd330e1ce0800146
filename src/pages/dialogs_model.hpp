#pragma once
// The rules of the server dialog: the port field and the key file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qj {

// The port field: trimmed, optional '+', digits, at most 65535.
std::optional<uint16_t> parse_port_field(std::string_view text);
// The key file's text, or "Anahtar dosyası okunamadı: {}".
std::expected<std::string, std::string> read_key_file(const std::string& path);

}  // namespace qj
