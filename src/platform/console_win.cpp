// Arguments and standard output on Windows: the wide command line, and UTF-16 for a console window.

#include "platform/console.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "platform/files.hpp"

namespace qj::platform {

// Builds UTF-8 arguments from the wide command line. The count comes from CommandLineToArgvW, not
// argc. If that call fails, argv's bytes are used as they are.
std::vector<std::string> program_args(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(from_wide(wide[i]));
  // CommandLineToArgvW allocates the array with LocalAlloc, so it must be released with LocalFree.
  LocalFree(wide);
  return out;
}

namespace {

// GetConsoleMode succeeds only for a console handle. In that case the text is converted to UTF-16
// and written with WriteConsoleW in chunks of at most 8192 wide characters. A file or pipe gets
// the raw bytes through WriteFile in chunks of at most 1 MiB. A missing handle or an empty text
// writes nothing.
void write_handle(DWORD which, std::string_view text) {
  if (text.empty()) return;
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring w = to_wide(text);
    std::size_t done = 0;
    while (done < w.size()) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - done, 8192));
      // A failed or zero-length write stops the loop; otherwise `done` could never advance and the
      // loop would not end.
      if (!WriteConsoleW(h, w.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
      done += wrote;
    }
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    // 1u << 20 is 1048576 bytes per WriteFile call.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_handle(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_handle(STD_ERROR_HANDLE, text); }

}  // namespace qj::platform
