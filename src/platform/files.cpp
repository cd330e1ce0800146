/*
 * Implements the file and environment helpers twice. On Windows, UTF-8 paths and names are
 * converted to UTF-16 for the wide Win32 calls. On POSIX, they go to the system as bytes. Failures
 * become an OsError that carries the code, a not-found flag and os_error_text's message. FileLock
 * owns a handle or descriptor that lock_file opens and locks; destroying or move-assigning the
 * FileLock releases it.
 */
#include "platform/files.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

#ifdef _WIN32

#include <windows.h>

#include <vector>

namespace qj::platform {

// Uses two passes: the first call with no buffer returns the UTF-16 length, and the second fills a
// string of exactly that size. Empty input returns early because a zero length would make the call
// fail.
std::wstring to_wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Uses the same two-pass sizing as to_wide, in the other direction.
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

// not_found covers both a missing file and a missing folder on its path, matching the POSIX ENOENT
// case.
OsError last_error() {
  DWORD code = GetLastError();
  return OsError{static_cast<int>(code), code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND,
                 os_error_text(static_cast<int>(code))};
}

}  // namespace

// FormatMessageW allocates the message buffer itself, which is freed below. The trailing line
// break and spaces are trimmed, so the text reads like "The system cannot find the file specified.
// (os error 2)". An unknown code gives "Unknown error (os error N)".
std::string os_error_text(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n && buf) {
    msg = narrow(std::wstring_view(buf, n));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  }
  if (buf) LocalFree(buf);
  if (msg.empty()) msg = "Unknown error";
  return fmt::format("{} (os error {})", msg, code);
}

// The first call returns the size the value needs, including the terminator, so an empty variable
// gives 1 and counts as set. Zero means the variable is not set. The second call returns the count
// without the terminator, and the resize cuts the null off.
std::optional<std::string> env_text(const char* name) {
  std::wstring wname = wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  // Unpaired surrogates are not valid text.
  for (std::size_t i = 0; i < value.size(); ++i) {
    wchar_t c = value[i];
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
  if (base.empty()) return std::string(name);
  std::string out(base);
  // A base already ending in either separator gets none added: "C:\data" + "x.db" gives
  // "C:\data\x.db", and so does "C:\data\".
  if (out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out += name;
  return out;
}

// Returns everything before the last '\' or '/', so "C:\a\b" gives "C:\a". A path with no
// separator gives an empty view.
std::string_view parent_path(std::string_view path) {
  auto pos = path.find_last_of("\\/");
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
  // Reads 64 KiB at a time until ReadFile reports zero bytes at the end of the file.
  while (true) {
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
  // A share mode of 0 keeps other openers out while writing, and CREATE_ALWAYS truncates an
  // existing file.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      OsError e = last_error();
      CloseHandle(h);
      return std::unexpected(e);
    }
    done += wrote;
  }
  // Flushes so the content reaches the disk before the handle closes.
  FlushFileBuffers(h);
  CloseHandle(h);
  return {};
}

// Tries to create the folder directly first and climbs to the parent only on ERROR_PATH_NOT_FOUND.
// For example, with C:\a missing, "C:\a\b" first creates C:\a and then tries C:\a\b again.
std::expected<void, OsError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  std::wstring w = wide(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    DWORD attr = GetFileAttributesW(w.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    // GetFileAttributesW may overwrite the last error, so it is set back to "already exists" for
    // last_error.
    SetLastError(code);
    return std::unexpected(last_error());
  }
  if (code == ERROR_PATH_NOT_FOUND) {
    std::string_view parent = parent_path(path);
    if (!parent.empty() && parent != path) {
      if (auto r = create_dir_all(std::string(parent)); !r) return r;
      // After the parents are made, a folder that appeared meanwhile counts as success.
      if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
    }
    return std::unexpected(last_error());
  }
  SetLastError(code);
  return std::unexpected(last_error());
}

bool path_exists(const std::string& path) {
  // Any readable attributes mean the path exists, whether it is a file or a folder.
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<void, OsError> copy_file_over(const std::string& from, const std::string& to) {
  // FALSE lets the copy overwrite an existing target.
  if (!CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> rename_over(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(last_error());
  return {};
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) return std::unexpected(last_error());
  return {};
}

uint64_t process_id() { return GetCurrentProcessId(); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The old handle moves into `gone`, whose destructor releases the previous lock. `other` is
    // left holding kNone.
    FileLock gone(std::exchange(handle_, std::exchange(other.handle_, kNone)));
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  // Unlocks the same one-byte range at offset 0 that lock_file locked, then closes the handle.
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

std::expected<FileLock, OsError> lock_file(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY, this call waits until the exclusive lock on byte 0 is
  // granted.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    OsError e = last_error();
    CloseHandle(h);
    return std::unexpected(e);
  }
  return FileLock(reinterpret_cast<intptr_t>(h));
}

}  // namespace qj::platform

#else

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qj::platform {

namespace {

// Only ENOENT sets not_found.
OsError os_error(int code) { return OsError{code, code == ENOENT, os_error_text(code)}; }

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf, so its return value is
  // used.
  const char* msg = strerror_r(code, buf, sizeof buf);  // GNU form
  return fmt::format("{} (os error {})", msg, code);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Unset variables and values that are not valid UTF-8 both give nullopt.
  if (!v || !qj::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string path_join(std::string_view base, std::string_view name) {
  // An absolute name replaces the base: "/a" + "/b" gives "/b", while "/etc" + "x" gives "/etc/x".
  if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::string_view parent_path(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return {};
  // A path's last slash at position 0 means the parent is the root: "/a" gives "/".
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

std::expected<std::string, OsError> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  struct stat st {};
  // Only a regular file's size is trusted for the reserve; the loop reads until end of file
  // whatever the size says.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return std::unexpected(os_error(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes) {
  // Mode 0600 applies only when the file is created; an existing file keeps its mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may write fewer bytes than asked, so the loop resumes from `done`.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return std::unexpected(os_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) {
    int code = errno;
    close(fd);
    return std::unexpected(os_error(code));
  }
  // An error from close is reported too, since the data is only known to be written once close
  // succeeds.
  if (close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, OsError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  // An existing path that is not a folder is reported as EEXIST.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  std::string_view parent = parent_path(path);
  // parent_path("/") returns "/", so this guard stops the recursion at the root.
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(std::string(parent)); !r) return r;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    int code = errno;
    // A folder that another process made between the stat and the mkdir counts as success.
    if (code == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(code));
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::expected<void, OsError> copy_file_over(const std::string& from, const std::string& to) {
  // Copies by reading and writing, so a newly created target gets mode 0600 and is synced to disk.
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  return write_file(to, *bytes);
}

std::expected<void, OsError> rename_over(const std::string& from, const std::string& to) {
  // rename replaces an existing target within the same file system.
  if (rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

uint64_t process_id() { return static_cast<uint64_t>(getpid()); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLock gone(std::exchange(handle_, std::exchange(other.handle_, kNone)));
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != kNone) close(static_cast<int>(handle_));  // closing the descriptor releases the lock
}

std::expected<FileLock, OsError> lock_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  // flock waits for the exclusive lock, and a wait interrupted by a signal is retried.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    close(fd);
    return std::unexpected(os_error(code));
  }
  return FileLock(fd);
}

}  // namespace qj::platform

#endif
