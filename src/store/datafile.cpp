#include "store/datafile.hpp"

#include <chrono>
#include <ctime>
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

std::expected<Store, std::string> load_store(DataFileState* state) {
  auto fail = [&](std::string message) -> std::expected<Store, std::string> {
    if (state) state->unreadable = true;
    return std::unexpected(std::move(message));
  };
  auto content = fs::read_file(data_file_path());
  if (!content) {
    if (content.error().not_found) return Store{};
    return fail(fmt::format("Kayıt dosyası okunamadı: {}", content.error().text));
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

  std::string tmp = fs::path_join(dir, "veri.dat.tmp");
  if (auto r = fs::write_file(tmp, content); !r)
    return std::unexpected(fmt::format("Kayıt yazılamadı: {}", r.error().text));

  std::string path = data_file_path();
  if (fs::path_exists(path)) (void)fs::copy_file_over(path, fs::path_join(dir, "veri.dat.yedek"));

  if (auto r = fs::rename_over(tmp, path); !r)
    return std::unexpected(fmt::format("Kayıt yazılamadı: {}", r.error().text));
  return {};
}

}  // namespace qj
