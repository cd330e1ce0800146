#pragma once
// Reading "--option value" pairs from a list of program arguments, the one way every command-line action
// reads them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qj {

// The argument right after the first argument equal to `option`; nothing when the option is missing or is
// the last argument.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option);

}  // namespace qj
