#pragma once
// The little of the file system and the environment that the data file needs, with the operating
// system's own error texts ("No such file or directory (os error 2)").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qj::platform {

struct OsError {
  int code = 0;
  bool not_found = false;  // the file or a folder on its path does not exist
  std::string text;        // the system's message followed by " (os error N)"
};

std::string os_error_text(int code);

// The variable's value when it is set and holds valid UTF-8 text (an empty value counts as set).
std::optional<std::string> env_text(const char* name);

// `base` joined with `name` by the platform's separator; an empty base gives `name` alone.
std::string path_join(std::string_view base, std::string_view name);
std::string_view parent_path(std::string_view path);

std::expected<std::string, OsError> read_file(const std::string& path);
// Created or truncated; on Linux a new file gets mode 0600. The content is flushed to disk.
std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes);
// Creates the folder and its missing parents; on Linux new folders get mode 0700.
std::expected<void, OsError> create_dir_all(const std::string& path);
bool path_exists(const std::string& path);
std::expected<void, OsError> copy_file_over(const std::string& from, const std::string& to);
// On Windows a file that another program holds open cannot be replaced; the rename is tried again for a
// few seconds while the refusal looks like such a passing hold (sharing or lock violation, access denied
// on a plain file) before its error is given.
std::expected<void, OsError> rename_over(const std::string& from, const std::string& to);
std::expected<void, OsError> remove_file(const std::string& path);
// The names (not paths) of the entries in a folder, "." and ".." left out.
std::expected<std::vector<std::string>, OsError> list_dir(const std::string& path);

// The id of this process, for file names no other process uses at the same time.
uint64_t process_id();
// Whether a process with this id runs now. When that cannot be told (no right to ask, id 0), the answer
// is yes: callers use it to decide what they may delete.
bool process_running(uint64_t id);

// An exclusive lock on a file (created when missing) held until the object goes; other processes that
// ask for the same file wait meanwhile. The file itself stays.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend std::expected<FileLock, OsError> lock_file(const std::string& path);
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

// Waits for the lock on `path`.
std::expected<FileLock, OsError> lock_file(const std::string& path);

#ifdef _WIN32
// UTF-8 <-> UTF-16 for the wide Windows calls (file names, environment, arguments, dialogs).
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);
#endif

}  // namespace qj::platform
