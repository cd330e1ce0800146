#pragma once
// The rules of "Loglar": the filter over the fetched lines, the size line and the suggested file name.

#include <cstdint>
#include <string>
#include <string_view>

#include "remote/types.hpp"

namespace qj {

std::string prepare_log_filter(std::string_view filter);
bool line_matches_filter(std::string_view prepared, std::string_view line);
// "dosya: {:.1} MB".
std::string log_size_text(uint64_t bytes);
std::string log_file_name(std::string_view host, AddressKind kind);

}  // namespace qj
