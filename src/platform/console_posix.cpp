// Arguments and standard output on Linux: bytes as they are.

#include "platform/console.hpp"

#include <cstdio>

namespace qj::platform {

std::vector<std::string> program_args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void write_stdout(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qj::platform
