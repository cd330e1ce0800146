// Marker readers and output cleaning take whatever a server prints.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/text.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Readers see decoded text, as in the program.
  std::string carry;
  std::string text = qj::decode_utf8_chunk(carry, raw);
  text += qj::utf8_lossy(carry);

  (void)qj::parse_status(text);
  (void)qj::parse_proxy_list(text);
  (void)qj::parse_proxy_count(text);
  (void)qj::marker_value(text, "QJ_ROT");
  (void)qj::lib_miss_names(text);
  (void)qj::find_log_end(text);
  (void)qj::clean_output(text);

  // The streaming forms, fed in two pieces split at a byte the input chooses.
  std::size_t cut = size > 0 ? data[0] % (text.size() + 1) : 0;
  std::string esc, lines;
  std::string a = qj::strip_ansi(esc, std::string_view(text).substr(0, cut));
  std::string b = qj::strip_ansi(esc, std::string_view(text).substr(cut));
  (void)qj::filter_output_lines(lines, a);
  (void)qj::filter_output_lines(lines, b);
  return 0;
}
