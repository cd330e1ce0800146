// Any bytes through the text helpers: no crash, and what each promises holds. Lossy decoding gives valid
// UTF-8 and leaves valid text as it is; valid text decoded in two pieces comes out whole; trimming
// leaves no white space at either end; an address that parses prints back to a text that parses the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/ip.hpp"
#include "text/number.hpp"
#include "text/quote.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = qj::utf8_lossy(bytes);
  if (!qj::is_valid_utf8(text)) std::abort();
  if (qj::is_valid_utf8(bytes) != (text == bytes)) std::abort();

  const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  std::string carry;
  std::string pieces = qj::decode_utf8_chunk(carry, bytes.substr(0, cut));
  pieces += qj::decode_utf8_chunk(carry, bytes.substr(cut));
  pieces += qj::utf8_lossy(carry);
  if (!qj::is_valid_utf8(pieces) || (text == bytes && pieces != text)) std::abort();

  const std::string_view trimmed = qj::trim_unicode(text);
  if (qj::trim_unicode(trimmed) != trimmed) std::abort();
  if (!trimmed.empty()) {
    const qj::Utf8Step first = qj::utf8_step(trimmed, 0);
    if (first.valid && qj::is_unicode_space(first.cp)) std::abort();
  }
  for (std::string_view part : qj::split_unicode_whitespace(text))
    if (part.empty() || qj::trim_unicode(part) != part) std::abort();

  if (const auto v4 = qj::parse_ipv4_strict(bytes)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    if (std::string_view(buf) != bytes) std::abort();  // the strict form has one spelling
  }
  if (const auto v6 = qj::parse_ipv6_text(bytes)) {
    std::string full;
    for (std::size_t i = 0; i < 8; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, i ? ":%x" : "%x", (*v6)[i]);
      full += buf;
    }
    if (qj::parse_ipv6_text(full) != v6) std::abort();
  }

  if (const auto n = qj::parse_unsigned(bytes, 65535); n && *n > 65535) std::abort();
  (void)qj::debug_quote(bytes);
  return 0;
}
