#include "store/datafile.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/seal.hpp"
#include "store/json.hpp"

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

// A name in `dir` that no other save, in this process or another, is using.
std::string unique_name(const std::string& dir, std::string_view base) {
  static std::atomic<uint64_t> counter{0};
  return fs::path_join(dir, fmt::format("{}-{}-{}", base, fs::process_id(), ++counter));
}

}  // namespace

std::expected<Store, std::string> load_store(DataFileState* state) {
  auto fail = [&](std::string message) -> std::expected<Store, std::string> {
    if (state) state->unreadable = true;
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
  std::string_view bytes = *content;
  std::string unsealed;
  if (bytes.size() >= kDataFileMagic.size() && bytes.substr(0, kDataFileMagic.size()) == kDataFileMagic) {
    auto plain = unseal_data(bytes.substr(kDataFileMagic.size()));
    if (!plain) return fail(plain.error());
    unsealed = std::move(*plain);
    bytes = unsealed;
  }
  auto store = read_store_json(bytes);
  if (!store) return fail(fmt::format("Kayıt dosyası bozuk: {}", store.error()));
  repair_next_id(*store);
  if (state) state->unreadable = false;
  return std::move(*store);
}

std::expected<std::string, std::string> keep_unreadable_data_file() {
  std::string from = data_file_path();
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string base = fmt::format("{}.okunamadi-{}", from, stamp);
  std::string to = base;
  for (int n = 2; fs::path_exists(to); ++n) to = fmt::format("{}-{}", base, n);
  if (auto r = fs::copy_file_over(from, to); !r)
    return std::unexpected(fmt::format("Okunamayan kayıt dosyası saklanamadı: {}", r.error().text));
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

  std::string tmp = unique_name(dir, "veri.dat.tmp");
  if (auto r = fs::write_file(tmp, content); !r) {
    (void)fs::remove_file(tmp);
    return std::unexpected(fmt::format("Kayıt yazılamadı: {}", r.error().text));
  }

  // From the check to the rename no other save may run: the lock file makes them take turns.
  auto lock = fs::lock_file(fs::path_join(dir, "veri.dat.kilit"));
  if (!lock) {
    (void)fs::remove_file(tmp);
    return std::unexpected(fmt::format("Kayıt yazılamadı: {}", lock.error().text));
  }

  std::string path = data_file_path();
  if (state && state->tracked) {
    auto now = current_fingerprint(path);
    if (now && *now != state->seen) {
      (void)fs::remove_file(tmp);
      return std::unexpected(std::string(data_file_changed_message));
    }
  }

  // The backup goes through a temporary file as well, so that it too is always whole.
  if (fs::path_exists(path)) {
    std::string backup_tmp = unique_name(dir, "veri.dat.yedek.tmp");
    if (!fs::copy_file_over(path, backup_tmp) || !fs::rename_over(backup_tmp, fs::path_join(dir, "veri.dat.yedek")))
      (void)fs::remove_file(backup_tmp);
  }

  if (auto r = fs::rename_over(tmp, path); !r)
    return std::unexpected(fmt::format("Kayıt yazılamadı: {}", r.error().text));
  if (state) {
    state->tracked = true;
    state->seen = fingerprint(content);
  }
  return {};
}

}  // namespace qj
