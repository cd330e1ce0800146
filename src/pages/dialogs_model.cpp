#include "pages/dialogs_model.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "remote/markers.hpp"
#include "store/records.hpp"
#include "text/number.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

namespace qj {

std::optional<uint16_t> parse_port_field(std::string_view text) {
  auto n = parse_unsigned(trim_unicode(text));
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

std::expected<std::string, std::string> read_key_file(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("Anahtar dosyası okunamadı: {}", bytes.error().text));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("Anahtar dosyası okunamadı: stream did not contain valid UTF-8"));
  drop_utf8_bom(*bytes);
  return std::move(*bytes);
}

}  // namespace qj
