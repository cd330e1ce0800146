/*
 * Formats the text for the log tab: the case-insensitive line filter, the file-size line and the
 * suggested save name. A filter must go through prepare_log_filter before line_matches_filter,
 * which lower-cases only the line.
 */
#include "pages/tab_logs_model.hpp"

#include <fmt/format.h>

#include "pages/unicode.hpp"
#include "pages/view.hpp"
#include "store/records.hpp"
#include "text/space.hpp"

namespace qj {

std::string prepare_log_filter(std::string_view filter) { return lower_unicode(trim_unicode(filter)); }

bool line_matches_filter(std::string_view prepared, std::string_view line) {
  if (prepared.empty()) return true;
  return lower_unicode(line).find(prepared) != std::string::npos;
}

std::string log_size_text(uint64_t bytes) {
  return fmt::format("dosya: {:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string log_file_name(std::string_view host, AddressKind kind) {
  return fmt::format("{}-{}-log.txt", file_name_host(host), kind == AddressKind::Ipv4 ? "ipv4" : "ipv6");
}

}  // namespace qj
