#include "store/datafile.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/seal.hpp"
#include "platform/system.hpp"
#include "store/json.hpp"
#include "text/number.hpp"

namespace qj {

namespace fs = platform;

std::string data_dir() {
  if (auto v = fs::env_text("QJ_DATA_DIR")) return *v;
  if (auto v = fs::env_text("APPDATA")) return fs::path_join(*v, "NerkoRovorUdazoriv");
  std::string base = fs::env_text("HOME").value_or(".");
  return fs::path_join(fs::path_join(base, ".config"), "nerko-proxy-yonetici");
}

std::string data_file_path() { return fs::path_join(data_dir(), "veri.dat"); }

const std::string_view data_file_changed_message =
    "Kayıt dosyası bu pencere açıldıktan sonra başka bir pencerede değiştirilmiş. O pencerenin değişikliklerini "
    "silmemek için bu pencere kaydetmiyor; bu pencereyi kapatıp programı yeniden açın.";

namespace {

uint64_t fingerprint(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// What is at `path` now: the fingerprint of its bytes, none when there is no file; an error when it cannot
// be read.
std::expected<std::optional<uint64_t>, fs::OsError> current_fingerprint(const std::string& path) {
  auto content = fs::read_file(path);
  if (!content) {
    if (content.error().not_found) return std::optional<uint64_t>();
    return std::unexpected(content.error());
  }
  return std::optional<uint64_t>(fingerprint(*content));
}

constexpr std::string_view kLockName = "veri.dat.kilit";
constexpr std::string_view kSaveTmpBase = "veri.dat.tmp";
constexpr std::string_view kBackupTmpBase = "veri.dat.yedek.tmp";

// A name in `dir` that no other save, in this process or another, is using: "<base>-<process>-<n>".
std::string unique_name(const std::string& dir, std::string_view base) {
  static std::atomic<uint64_t> counter{0};
  return fs::path_join(dir, fmt::format("{}-{}-{}", base, fs::process_id(), ++counter));
}

// The process id in a temporary file name of unique_name ("veri.dat.tmp-812-3"), nothing for any other
// name.
std::optional<uint64_t> leftover_pid(std::string_view name) {
  for (std::string_view base : {kSaveTmpBase, kBackupTmpBase}) {
    if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '-') continue;
    std::string_view rest = name.substr(base.size() + 1);
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !parse_digits(rest.substr(dash + 1))) return std::nullopt;
    return parse_digits(rest.substr(0, dash));
  }
  return std::nullopt;
}

// The Store in a data file's bytes, sealed or plain; the error is load_store's message.
std::expected<Store, std::string> store_from_file_bytes(std::string_view bytes) {
  std::string unsealed;
  if (bytes.size() >= kDataFileMagic.size() && bytes.substr(0, kDataFileMagic.size()) == kDataFileMagic) {
    auto plain = unseal_data(bytes.substr(kDataFileMagic.size()));
    if (!plain) return std::unexpected(plain.error());
    unsealed = std::move(*plain);
    bytes = unsealed;
  }
  auto store = read_store_json(bytes);
  if (!store) return std::unexpected(fmt::format("Kayıt dosyası bozuk: {}", store.error()));
  repair_next_id(*store);
  return std::move(*store);
}

std::string backup_path() { return fs::path_join(data_dir(), "veri.dat.yedek"); }

}  // namespace

std::expected<Store, std::string> load_store(DataFileState* state) {
  auto fail = [&](std::string message) -> std::expected<Store, std::string> {
    if (state) {
      state->unreadable = true;
      state->keep_backup = true;
    }
    return std::unexpected(std::move(message));
  };
  auto content = fs::read_file(data_file_path());
  if (!content) {
    if (content.error().not_found) {
      if (state) {
        state->tracked = true;
        state->seen.reset();
      }
      return Store{};
    }
    if (state) state->tracked = false;
    return fail(fmt::format("Kayıt dosyası okunamadı: {}", content.error().text));
  }
  if (state) {
    state->tracked = true;
    state->seen = fingerprint(*content);
  }
  auto store = store_from_file_bytes(*content);
  if (!store) return fail(std::move(store.error()));
  if (state) {
    state->unreadable = false;
    state->keep_backup = false;
  }
  return std::move(*store);
}

const std::string_view backup_kept_note =
    "Son sağlam kopya veri.dat.yedek dosyasında; bu pencere onu değiştirmez. Ona dönmek için programı kapatıp "
    "veri.dat.yedek dosyasını veri.dat adıyla kopyalayın.";

std::string load_failure_banner(std::string_view error) {
  std::string banner(error);
  auto backup = fs::read_file(backup_path());
  if (backup && store_from_file_bytes(*backup)) {
    banner += ' ';
    banner += backup_kept_note;
  }
  return banner;
}

std::expected<std::string, std::string> keep_unreadable_data_file() {
  std::string from = data_file_path();
  std::tm local = fs::local_time(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string base = fmt::format("{}.okunamadi-{}", from, stamp);
  std::string to = base;
  for (int n = 2; fs::path_exists(to); ++n) to = fmt::format("{}-{}", base, n);
  if (auto r = fs::copy_file_over(from, to); !r) {
    (void)fs::remove_file(to);  // a half copy is no copy, and the next save tries again under a new name
    return std::unexpected(fmt::format("Okunamayan kayıt dosyası saklanamadı: {}", r.error().text));
  }
  return to;
}

std::expected<void, std::string> save_store(const Store& store, DataFileState* state) {
  std::string dir = data_dir();
  if (auto r = fs::create_dir_all(dir); !r)
    return std::unexpected(fmt::format("Klasör oluşturulamadı: {}", r.error().text));

  // A file that could not be read at start-up is copied aside before anything can overwrite it.
  if (state && state->unreadable) {
    if (fs::path_exists(data_file_path())) {
      auto kept = keep_unreadable_data_file();
      if (!kept) return std::unexpected(kept.error());
      state->kept_copy = *kept;
    }
    state->unreadable = false;
  }

  std::string json = write_store_json(store);
  auto sealed = seal_data(json);
  if (!sealed) return std::unexpected(sealed.error());
  std::string content;
  content.reserve(kDataFileMagic.size() + sealed->size());
  content += kDataFileMagic;
  content += *sealed;

  // From the check to the rename no other save may run: the lock file makes them take turns. The
  // temporary files exist only while it is held, so whoever holds it knows that any other one it finds
  // is left over from a save that never finished (remove_save_leftovers).
  auto lock = fs::lock_file(fs::path_join(dir, kLockName));
  if (!lock) return std::unexpected(fmt::format("Kayıt yazılamadı: {}", lock.error().text));

  std::string path = data_file_path();
  if (state && state->tracked) {
    auto now = current_fingerprint(path);
    if (now && *now != state->seen) return std::unexpected(std::string(data_file_changed_message));
  }

  // A failed save removes its temporary file: each one is a whole copy of the data, and a save that
  // fails again and again (a full disk, a file held open) would otherwise pile them up.
  std::string tmp = unique_name(dir, kSaveTmpBase);
  if (auto r = fs::write_file(tmp, content); !r) {
    (void)fs::remove_file(tmp);
    return std::unexpected(fmt::format("Kayıt yazılamadı: {}", r.error().text));
  }

  // The backup goes through a temporary file as well, so that it too is always whole. While the file this
  // window found at start-up did not open, the backup is the last data file that did: it stays as it is
  // (the unreadable file has its own copy), or a window working on from an empty list would replace the
  // user's data with the damaged file and then with that list.
  const bool refresh_backup = !(state && state->keep_backup);
  if (refresh_backup && fs::path_exists(path)) {
    std::string backup_tmp = unique_name(dir, kBackupTmpBase);
    if (!fs::copy_file_over(path, backup_tmp) || !fs::rename_over(backup_tmp, backup_path()))
      (void)fs::remove_file(backup_tmp);
  }

  if (auto r = fs::rename_over(tmp, path); !r) {
    (void)fs::remove_file(tmp);
    return std::unexpected(fmt::format("Kayıt yazılamadı: {}", r.error().text));
  }
  if (state) {
    state->tracked = true;
    state->seen = fingerprint(content);
  }
  return {};
}

std::size_t remove_save_leftovers() {
  std::string dir = data_dir();
  auto names = fs::list_dir(dir.empty() ? "." : dir);  // an empty data folder is the working folder
  if (!names) return 0;
  std::vector<std::pair<std::string, uint64_t>> found;
  for (const std::string& name : *names)
    if (auto pid = leftover_pid(name)) found.emplace_back(name, *pid);
  if (found.empty()) return 0;  // the usual case: not even the lock file is touched

  auto lock = fs::lock_file(fs::path_join(dir, kLockName));
  if (!lock) return 0;
  std::size_t removed = 0;
  for (const auto& [name, pid] : found) {
    // Under the lock no save of this program is under way; the process check also spares a save of an
    // older build, which wrote its temporary file before taking the lock.
    if (fs::process_running(pid)) continue;
    if (fs::remove_file(fs::path_join(dir, name))) ++removed;
  }
  return removed;
}

}  // namespace qj
