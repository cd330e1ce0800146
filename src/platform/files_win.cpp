// Files and the environment on Windows: the wide (UTF-16) calls, so that any file name works.

#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace qj::platform {

// The first call, made without a buffer, returns the UTF-16 length, and the second fills a string
// of exactly that length. Empty input returns early because the API treats a zero length as an
// error.
std::wstring to_wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string from_wide(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

namespace {

std::wstring wide(std::string_view s) { return to_wide(s); }
std::string narrow(std::wstring_view w) { return from_wide(w); }

// GetLastError holds the code of the most recent failing call, so this runs right after the
// failure. Where other calls come in between, the code is first put back with SetLastError. Both
// file-not-found and path-not-found count as not found.
OsError last_error() {
  DWORD code = GetLastError();
  return OsError{static_cast<int>(code), code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND,
                 os_error_text(static_cast<int>(code))};
}

}  // namespace

std::string os_error_text(int code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, hence the cast of &buf and the LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n && buf) {
    // System messages end in a line break, which is trimmed here together with trailing spaces.
    msg = narrow(std::wstring_view(buf, n));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  }
  if (buf) LocalFree(buf);
  if (msg.empty()) msg = "Unknown error";
  return fmt::format("{} (os error {})", msg, code);
}

std::optional<std::string> env_text(const char* name) {
  std::wstring wname = wide(name);
  // The first call returns the size needed including the terminating null; 0 means the variable is
  // not set.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call returns the length without the null, so resizing drops it.
  value.resize(n);
  // Unpaired surrogates are not valid text.
  for (std::size_t i = 0; i < value.size(); ++i) {
    wchar_t c = value[i];
    // A high surrogate must be followed by a low one: D83D DE00 is a pair and both units are
    // skipped, while a lone DC00, or a D83D at the end, gives none.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= value.size() || value[i + 1] < 0xDC00 || value[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return narrow(value);
}

std::string path_join(std::string_view base, std::string_view name) {
  // Unlike the POSIX form, an absolute name does not replace the base. A backslash is added unless
  // the base already ends in either separator: "C:\data" with "x" gives "C:\data\x".
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out += name;
  return out;
}

std::string_view parent_path(std::string_view path) {
  auto pos = path.find_last_of("\\/");
  // Either separator counts: "C:\a\b" gives "C:\a", "C:\a" gives "C:", and a name without a
  // separator gives an empty view.
  return pos == std::string_view::npos ? std::string_view{} : path.substr(0, pos);
}

std::expected<std::string, OsError> read_file(const std::string& path) {
  // Shared for deletion too: a reader must not make another program's save (a rename over the file) fail.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::string out;
  char buf[65536];
  DWORD got = 0;
  while (true) {
    // On a synchronous handle ReadFile succeeds with 0 bytes at end of file, and that ends the
    // loop.
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      OsError e = last_error();
      CloseHandle(h);
      return std::unexpected(e);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes) {
  // Share mode 0 keeps other programs from opening the file while it is written. CREATE_ALWAYS
  // creates the file or truncates an existing one.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit length, so the bytes go out in pieces of at most 1 MiB; 3.5 MiB
    // takes four calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      OsError e = last_error();
      CloseHandle(h);
      return std::unexpected(e);
    }
    done += wrote;
  }
  FlushFileBuffers(h);
  CloseHandle(h);
  return {};
}

std::expected<void, OsError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  std::wstring w = wide(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    DWORD attr = GetFileAttributesW(w.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    // GetFileAttributesW may have replaced the last error, so the original code is restored for
    // last_error.
    SetLastError(code);
    return std::unexpected(last_error());
  }
  // A missing parent: for "C:\a\b" with no "C:\a", this call fails, the recursion makes "C:\a",
  // and the retry makes "C:\a\b". An empty parent ends with the error.
  if (code == ERROR_PATH_NOT_FOUND) {
    std::string_view parent = parent_path(path);
    if (!parent.empty() && parent != path) {
      if (auto r = create_dir_all(std::string(parent)); !r) return r;
      if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
    }
    return std::unexpected(last_error());
  }
  SetLastError(code);
  return std::unexpected(last_error());
}

bool path_exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<void, OsError> copy_file_over(const std::string& from, const std::string& to) {
  // FALSE for fail-if-exists lets the copy overwrite an existing target.
  if (!CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) return std::unexpected(last_error());
  return {};
}

namespace {

// A refusal that another program's open handle explains, and that ends when it closes the file: a reader
// (another window loading the data file, a virus scanner, a backup tool) holds the target open without
// delete sharing, or Windows' rename refuses to replace a file that is open at all. A target that is a
// folder or read-only gives access denied for good.
bool passing_hold(DWORD code, const std::wstring& to) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  DWORD attr = GetFileAttributesW(to.c_str());
  // Access denied counts as passing only while the target is missing or is a plain, writable file.
  return attr == INVALID_FILE_ATTRIBUTES || !(attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

}  // namespace

std::expected<void, OsError> rename_over(const std::string& from, const std::string& to) {
  const std::wstring wfrom = wide(from), wto = wide(to);
  // A reader holds a file for the time it takes to read it: well under a second even for a data file of
  // many megabytes. The limit only keeps a hold that never ends from stalling the save for good.
  constexpr DWORD kRetryLimitMs = 3000;
  DWORD waited = 0, pause = 5;
  // Pauses double from 5 ms up to 100 ms (5, 10, 20, 40, 80, then 100 each), and waiting stops
  // once 3000 ms is reached. That is 34 pauses, 3055 ms in all, before a hold that does not end is
  // reported.
  while (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD code = GetLastError();
    if (waited >= kRetryLimitMs || !passing_hold(code, wto)) {
      // The code is restored because passing_hold's GetFileAttributesW may have replaced it.
      SetLastError(code);
      return std::unexpected(last_error());
    }
    Sleep(pause);
    waited += pause;
    pause = std::min<DWORD>(pause * 2, 100);
  }
  return {};
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) return std::unexpected(last_error());
  return {};
}

std::expected<std::vector<std::string>, OsError> list_dir(const std::string& path) {
  WIN32_FIND_DATAW found;
  // "C:\d" becomes the pattern "C:\d\*"; an empty path gives "*", which lists the current
  // directory.
  HANDLE h = FindFirstFileW(wide(path_join(path, "*")).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::vector<std::string> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(h, &found));
  // FindNextFileW fails both at the end and on error. The code is read before FindClose, and only
  // ERROR_NO_MORE_FILES means a complete listing.
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) {
    SetLastError(code);
    return std::unexpected(last_error());
  }
  return names;
}

uint64_t process_id() { return GetCurrentProcessId(); }

bool process_running(uint64_t id) {
  if (id == 0 || id > 0xFFFFFFFFu) return true;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  // Only ERROR_INVALID_PARAMETER means the id names no process; other failures, such as access
  // denied, mean the process exists.
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  // A process that has ended stays openable while someone still holds a handle to it.
  DWORD code = 0;
  // A failed exit-code query also counts as running.
  bool running = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLock gone(std::exchange(handle_, std::exchange(other.handle_, kNone)));
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  // Unlocks the single byte at offset 0 that lock_file locked, then closes the handle.
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

std::expected<FileLock, OsError> lock_file(const std::string& path) {
  // OPEN_ALWAYS creates the lock file when it is missing. Full sharing lets every locker open it,
  // so the byte-range lock, not the share mode, keeps them apart.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the exclusive lock is granted; the
  // zeroed OVERLAPPED places it at offset 0.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    OsError e = last_error();
    CloseHandle(h);
    return std::unexpected(e);
  }
  return FileLock(reinterpret_cast<intptr_t>(h));
}

}  // namespace qj::platform
