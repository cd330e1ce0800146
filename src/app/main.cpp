// Program entry: the runtime first, then the command-line mode or the window.

#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/runtime.hpp"
#include "platform/console.hpp"

#ifdef QJ_HAVE_WINDOW
#include "app/operations.hpp"
#include "app/window.hpp"
#include "platform/gui/dialogs.hpp"
#endif

namespace {

void write_stderr(const std::string& text) { qj::platform::write_stderr(text); }

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 texts on every platform (Windows hands the narrow argv over in its ANSI code page).
  std::vector<std::string> args = qj::platform::program_args(argc, argv);
  const bool cli = args.size() >= 2 && args[1] == "--cli";

  std::unique_ptr<qj::Runtime> runtime;
  try {
    runtime = std::make_unique<qj::Runtime>();
  } catch (const std::exception& e) {
    const std::string text = fmt::format("çalışma zamanı başlatılamadı: {}", e.what());
    write_stderr(text + "\n");
#ifdef QJ_HAVE_WINDOW
    // Where nobody reads standard error, the window's user is told in a box; the command line is not.
    if (qj::platform::failures_need_error_box() && !cli) qj::platform::show_error_box(qj::kWindowTitle, text);
#endif
    return 101;
  }

  if (cli) {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    int code = qj::run_cli(runtime->executor(), rest);
    std::fflush(stdout);
    runtime->shutdown();
    return code;
  }

#ifdef QJ_HAVE_WINDOW
  std::vector<char*> utf8_argv;
  for (std::string& a : args) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  int code = qj::run_window(static_cast<int>(args.size()), utf8_argv.data(), runtime->executor(),
                            qj::window_operations(runtime->probes()));
  runtime->shutdown();
  return code;
#else
  write_stderr("Bu derleme pencere olmadan yapıldı; yalnızca komut satırı kipi (--cli) çalışır.\n");
  runtime->shutdown();
  return 1;
#endif
}
