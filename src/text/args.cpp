/*
 * Finds an option's value by position: the first exact match wins, and the next argument is
 * returned even if it starts with "--".
 */
#include "text/args.hpp"

namespace qj {

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qj
