// Program entry: the runtime first, then the command-line mode or the window.

#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/runtime.hpp"

#ifdef QJ_HAVE_WINDOW
#include "app/operations.hpp"
#include "app/window.hpp"
#endif

namespace {

void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<qj::Runtime> runtime;
  try {
    runtime = std::make_unique<qj::Runtime>();
  } catch (const std::exception& e) {
    write_stderr(fmt::format("çalışma zamanı başlatılamadı: {}\n", e.what()));
    return 101;
  }

  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--cli") {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    int code = qj::run_cli(runtime->executor(), rest);
    std::fflush(stdout);
    runtime->shutdown();
    return code;
  }

#ifdef QJ_HAVE_WINDOW
  int code = qj::run_window(argc, argv, runtime->executor(), qj::window_operations());
  runtime->shutdown();
  return code;
#else
  write_stderr("Bu derleme pencere olmadan yapıldı; yalnızca komut satırı kipi (--cli) çalışır.\n");
  runtime->shutdown();
  return 1;
#endif
}
