#include "remote/server_shell.hpp"

namespace qj {

// Closes the quote, writes an escaped quote and opens it again: the usual POSIX shell way.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_command(std::string_view body, std::span<const std::string_view> args) {
  if (args.empty()) return std::string(body);
  std::string out = "set --";
  for (std::string_view a : args) out += " " + shell_quote(a);
  out += "\n";
  out += body;
  return out;
}

std::string shell_command(std::string_view body, std::initializer_list<std::string_view> args) {
  return shell_command(body, std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace qj
