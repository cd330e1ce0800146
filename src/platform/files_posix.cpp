// Files and the environment on Linux.

#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace qj::platform {

namespace {

// The flag is set only for ENOENT, so only a missing file or directory counts as not found.
OsError os_error(int code) { return OsError{code, code == ENOENT, os_error_text(code)}; }

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned
  // pointer, not buf, is formatted.
  const char* msg = strerror_r(code, buf, sizeof buf);  // GNU form
  return fmt::format("{} (os error {})", msg, code);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one whose bytes are not valid UTF-8 both give none.
  if (!v || !qj::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string path_join(std::string_view base, std::string_view name) {
  // An absolute name replaces the base: base "/home/u" with "x" gives "/home/u/x", but with
  // "/etc/x" gives "/etc/x". Past this test the base is not empty, so back() has a character to
  // read.
  if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::string_view parent_path(std::string_view path) {
  auto pos = path.find_last_of('/');
  // A path without a slash has no parent: "a" gives "", "/a/b" gives "/a", and "/a" gives "/"
  // through the pos == 0 case.
  if (pos == std::string_view::npos) return {};
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

std::expected<std::string, OsError> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  struct stat st {};
  // Only a regular file's size is used to reserve space; pipes and devices report no useful size,
  // and the loop reads to end of file either way.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; for other errors errno is copied before close, which may
      // overwrite it.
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
  // O_TRUNC empties an existing file; the 0600 mode applies only when the file is created.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked for, so the loop resumes from done until every byte is
    // written.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return std::unexpected(os_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync makes the bytes reach the disk before success is reported.
  if (fsync(fd) != 0) {
    int code = errno;
    close(fd);
    return std::unexpected(os_error(code));
  }
  if (close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, OsError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  // An existing directory is success; an existing path of any other kind is reported as EEXIST.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  std::string_view parent = parent_path(path);
  // Parents are made first, and the recursion stops at "/", whose parent is itself: for "/a/b" it
  // creates "/a", then "/a/b".
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(std::string(parent)); !r) return r;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    int code = errno;
    // EEXIST here means the path appeared after the stat call; that still counts as success if it
    // is a directory.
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
  // Through read_file and write_file, the whole file is held in memory, a newly created target
  // gets mode 0600, and the target is synced before returning.
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  return write_file(to, *bytes);
}

std::expected<void, OsError> rename_over(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<std::vector<std::string>, OsError> list_dir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return std::unexpected(os_error(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno, cleared first, tells the
  // two apart.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int code = errno;
  closedir(d);
  if (code != 0) return std::unexpected(os_error(code));
  return names;
}

uint64_t process_id() { return static_cast<uint64_t>(getpid()); }

bool process_running(uint64_t id) {
  // 0 and ids beyond pid_t would name a process group or wrap around in kill().
  if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return true;
  // Signal 0 only checks for the process; EPERM means it exists but belongs to someone else, so
  // only ESRCH counts as not running.
  return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // This object takes other's handle and other is left with kNone; the handle this object held
    // moves into gone, whose destructor releases it at the end of the block.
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
  // flock waits until the exclusive lock is granted, and a wait interrupted by a signal is
  // retried.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    close(fd);
    return std::unexpected(os_error(code));
  }
  return FileLock(fd);
}

}  // namespace qj::platform
