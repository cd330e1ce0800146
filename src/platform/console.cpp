#include "platform/console.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <streambuf>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/files.hpp"
#endif

namespace qj::platform {

#ifdef _WIN32

std::vector<std::string> program_args(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(from_wide(wide[i]));
  LocalFree(wide);
  return out;
}

namespace {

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
      if (!WriteConsoleW(h, w.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
      done += wrote;
    }
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_handle(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_handle(STD_ERROR_HANDLE, text); }

#else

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

#endif

namespace {

// Collects what a stream writes and hands it on at every flush (and when the buffer is full).
class WriteBuf : public std::streambuf {
 public:
  explicit WriteBuf(void (*write)(std::string_view)) : write_(write) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int_type overflow(int_type ch) override {
    // A character cut by the full buffer waits for its remaining bytes.
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    std::size_t keep = 0;
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto b = static_cast<unsigned char>(pbase()[n - back]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (len > back) keep = back;
      break;
    }
    write_(std::string_view(pbase(), n - keep));
    std::memmove(buf_, pbase() + n - keep, keep);
    setp(buf_, buf_ + sizeof buf_);
    pbump(static_cast<int>(keep));
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    write_(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
    setp(buf_, buf_ + sizeof buf_);
    return 0;
  }

 private:
  void (*write_)(std::string_view);
  char buf_[4096];
};

}  // namespace

std::ostream& stdout_stream() {
  static WriteBuf buf(write_stdout);
  static std::ostream stream(&buf);
  return stream;
}

std::ostream& stderr_stream() {
  static WriteBuf buf(write_stderr);
  static std::ostream stream(&buf);
  return stream;
}

}  // namespace qj::platform
