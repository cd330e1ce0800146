// The data file's life cycle on a real temporary folder: first save, backup, plain JSON, the bare magic,
// a failed rename, a file sealed under another key, and the copy kept of an unreadable file.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/seal.hpp"
#include "store/datafile.hpp"
#include "store/json.hpp"

namespace qj {
namespace {

namespace stdfs = std::filesystem;

#ifdef _WIN32
constexpr const char* kSep = "\\";
void set_env(const char* name, const std::string& value) {
  SetEnvironmentVariableW(platform::to_wide(name).c_str(), platform::to_wide(value).c_str());
}
void unset_env(const char* name) { SetEnvironmentVariableW(platform::to_wide(name).c_str(), nullptr); }
// A lone surrogate: Windows' form of an environment value that is not text.
void set_env_not_text(const char* name) { SetEnvironmentVariableW(platform::to_wide(name).c_str(), L"a\xD800"); }
#else
constexpr const char* kSep = "/";
void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { unsetenv(name); }
void set_env_not_text(const char* name) { setenv(name, "\xff", 1); }
#endif

std::string utf8(const stdfs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

stdfs::path from_utf8(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }

stdfs::path make_temp_root() {
  for (int attempt = 0;; ++attempt) {
    stdfs::path p = stdfs::temp_directory_path() /
                    ("qj-datafile-" + std::to_string(std::random_device{}()) + "-" + std::to_string(attempt));
    if (stdfs::create_directory(p)) return p;
  }
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class DataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_root();
    // A user's folder can hold letters outside ASCII (C:\Users\Şule).
    dir_ = root_ / "a" / stdfs::path(u8"Şule") / "veri";
    set_env("QJ_DATA_DIR", utf8(dir_));
    set_env("XDG_DATA_HOME", utf8(root_ / "keys"));
    home_ = platform::env_text("HOME");
    appdata_ = platform::env_text("APPDATA");
  }
  void TearDown() override {
    if (home_) set_env("HOME", *home_);
    else unset_env("HOME");
    if (appdata_) set_env("APPDATA", *appdata_);
    else unset_env("APPDATA");
    unset_env("QJ_DATA_DIR");
    unset_env("XDG_DATA_HOME");
    stdfs::remove_all(root_);
  }

  static Store one_server(const char* host) {
    Store s;
    Server srv = new_server(1);
    srv.host = host;
    s.servers.push_back(srv);
    s.next_id = 2;
    return s;
  }

  // A data file's Store read from any path (the backup, for instance), or nothing when it is not whole.
  static std::optional<Store> read_file_store(const stdfs::path& p) {
    const std::string bytes = slurp(p);
    if (bytes.size() < 4 || bytes.substr(0, 4) != "QJY1") return std::nullopt;
    auto json = unseal_data(std::string_view(bytes).substr(4));
    if (!json) return std::nullopt;
    auto store = read_store_json(*json);
    if (!store) return std::nullopt;
    return *store;
  }

  std::string load_store_backup_host() const {
    auto s = read_file_store(dir_ / "veri.dat.yedek");
    return s && !s->servers.empty() ? s->servers[0].host : std::string("(yok)");
  }

  // Names of the temporary files in the data folder.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  stdfs::path root_, dir_;
  std::optional<std::string> home_, appdata_;
};

TEST_F(DataFile, FolderRules) {
  const std::string sep = kSep;
  unset_env("QJ_DATA_DIR");
  set_env("APPDATA", "C:\\Users\\Şule\\AppData\\Roaming");
  EXPECT_EQ(data_file_path(),
            "C:\\Users\\Şule\\AppData\\Roaming" + sep + "NerkoRovorUdazoriv" + sep + "veri.dat");
  unset_env("APPDATA");
  set_env("HOME", "/home/a");
  EXPECT_EQ(data_dir(), "/home/a" + sep + ".config" + sep + "nerko-proxy-yonetici");
  set_env("QJ_DATA_DIR", "");
  EXPECT_EQ(data_file_path(), "veri.dat");  // empty means the working folder
  set_env_not_text("QJ_DATA_DIR");          // not text: counts as unset
  EXPECT_EQ(data_dir(), "/home/a" + sep + ".config" + sep + "nerko-proxy-yonetici");
  set_env_not_text("APPDATA");
  EXPECT_EQ(data_dir(), "/home/a" + sep + ".config" + sep + "nerko-proxy-yonetici");
}

TEST_F(DataFile, LifeCycle) {
  // Nothing there: an empty Store with next_id 1, and nothing created.
  auto first = load_store();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->servers.empty());
  EXPECT_EQ(first->next_id, 1u);
  EXPECT_FALSE(stdfs::exists(root_ / "a"));

  // First save: the folder chain (mode 0700), veri.dat with the magic, no backup, no temporary file.
  ASSERT_TRUE(save_store(one_server("h1")));
  stdfs::path file = dir_ / "veri.dat";
  std::string saved1 = slurp(file);
  EXPECT_EQ(saved1.substr(0, 4), "QJY1");
  EXPECT_EQ(saved1.find("h1"), std::string::npos) << "the JSON is sealed";
  EXPECT_FALSE(stdfs::exists(dir_ / "veri.dat.yedek"));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  auto loaded = load_store();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, one_server("h1"));

  // Second save: the first file, byte for byte, is the backup.
  ASSERT_TRUE(save_store(one_server("h2")));
  EXPECT_EQ(slurp(dir_ / "veri.dat.yedek"), saved1);
  EXPECT_EQ(load_store()->servers[0].host, "h2");

  // Plain JSON (no magic) loads, next_id 0 is repaired; the next save seals it.
  spit(file, R"({"servers":[{"id":3,"name":"","host":"p","port":22,"user":"root","method":"Password"},)"
             R"({"id":7,"name":"","host":"q","port":22,"user":"root","method":"Key"}],"next_id":0})");
  auto plain = load_store();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->next_id, 8u);
  ASSERT_TRUE(save_store(*plain));
  EXPECT_EQ(slurp(file).substr(0, 4), "QJY1");
  EXPECT_EQ(*load_store(), *plain);

  // The bare magic is a sealed file that does not open; three bytes are plain JSON that does not parse.
  spit(file, "QJY1");
  EXPECT_EQ(load_store().error(), unseal_failed_message());
  spit(file, "QJY");
  EXPECT_EQ(load_store().error(), "Kayıt dosyası bozuk: expected value at line 1 column 1");
}

TEST_F(DataFile, FailedRenameKeepsTheOldFile) {
  ASSERT_TRUE(save_store(one_server("old")));
  // A folder where veri.dat should go cannot be replaced by a rename.
  stdfs::path file = dir_ / "veri.dat";
  stdfs::rename(file, dir_ / "old.dat");
  stdfs::create_directory(file);
  spit(file / "inside", "old content");
  auto r = save_store(one_server("new"));
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_TRUE(r.error().starts_with("Kayıt yazılamadı: ") && r.error().ends_with("(os error 5)")) << r.error();
#else
  EXPECT_EQ(r.error(), "Kayıt yazılamadı: Is a directory (os error 21)");
#endif
  EXPECT_EQ(slurp(file / "inside"), "old content");
  const std::vector<std::string> left = temporary_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("veri.dat.tmp-")) << left[0];
  std::string tmp = slurp(dir_ / left[0]);
  auto json = unseal_data(std::string_view(tmp).substr(4));
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"new\""), std::string::npos);
}

TEST_F(DataFile, SealedUnderAnotherKeyDoesNotOpen) {
  ASSERT_TRUE(save_store(one_server("h")));
#ifndef _WIN32
  // Another user (or machine) has another key. (On Windows the key is the Windows user's own.)
  set_env("XDG_DATA_HOME", utf8(root_ / "other-user"));
  auto r = load_store();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), unseal_failed_message());
  set_env("XDG_DATA_HOME", utf8(root_ / "keys"));
#endif
  // Another entropy does not open it.
  auto sealed = seal_data("x");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(seal_transform(*sealed, SealDirection::Unseal, "another-20-char-text"));
  EXPECT_EQ(*unseal_data(*sealed), "x");
}

TEST_F(DataFile, UnreadableFileIsKeptBeforeTheFirstSave) {
  stdfs::create_directories(dir_);
  stdfs::path file = dir_ / "veri.dat";
  spit(file, "{bozuk");
  DataFileState state;
  auto r = load_store(&state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Kayıt dosyası bozuk: "));
  EXPECT_TRUE(state.unreadable);

  ASSERT_TRUE(save_store(one_server("a"), &state));
  ASSERT_TRUE(save_store(one_server("b"), &state));
  EXPECT_FALSE(state.unreadable);
  ASSERT_FALSE(state.kept_copy.empty());
  EXPECT_TRUE(from_utf8(state.kept_copy).filename().string().starts_with("veri.dat.okunamadi-"));
  EXPECT_EQ(slurp(from_utf8(state.kept_copy)), "{bozuk");
  int copies = 0;
  for (const auto& e : stdfs::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("veri.dat.okunamadi-")) ++copies;
  EXPECT_EQ(copies, 1);
}

}  // namespace
}  // namespace qj

namespace qj {
namespace {

// Two windows opened on one data folder: the first save wins, the other window is told instead of
// overwriting it, and the winner goes on saving.
TEST_F(DataFile, SecondWindowIsToldInsteadOfOverwriting) {
  ASSERT_TRUE(save_store(one_server("start")));
  DataFileState first, second;
  ASSERT_TRUE(load_store(&first));
  ASSERT_TRUE(load_store(&second));

  ASSERT_TRUE(save_store(one_server("first-1"), &first));
  auto refused = save_store(one_server("second-1"), &second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), data_file_changed_message);
  EXPECT_EQ(load_store()->servers[0].host, "first-1");
  EXPECT_EQ(load_store_backup_host(), "start");

  ASSERT_TRUE(save_store(one_server("first-2"), &first));
  EXPECT_FALSE(save_store(one_server("second-2"), &second));
  EXPECT_EQ(load_store()->servers[0].host, "first-2");
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // A window that found no file is told as well when another window has made one meanwhile.
  stdfs::remove(dir_ / "veri.dat");
  DataFileState empty_a, empty_b;
  ASSERT_TRUE(load_store(&empty_a));
  ASSERT_TRUE(load_store(&empty_b));
  ASSERT_TRUE(save_store(one_server("a"), &empty_a));
  EXPECT_EQ(save_store(one_server("b"), &empty_b).error(), data_file_changed_message);
  EXPECT_EQ(load_store()->servers[0].host, "a");
}

#ifndef _WIN32
// Two writer processes and a reader on one folder: no save fails, and every read finds a whole file.
TEST_F(DataFile, ConcurrentSavesNeverShowATornFile) {
  constexpr int kSaves = 150;
  ASSERT_TRUE(save_store(one_server("w0-0")));  // makes the folder and the sealing key before the race

  auto child = [](auto body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  };
  auto writer = [&](int w) {
    return child([&, w] {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) {
        std::string host = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!save_store(one_server(host.c_str()))) ++failed;
      }
      return failed == 0 ? 0 : 1;
    });
  };
  const pid_t w1 = writer(1);
  const pid_t w2 = writer(2);
  const pid_t reader = child([&] {
    for (int i = 0; i < 4 * kSaves; ++i) {
      auto got = load_store();
      if (!got || got->servers.size() != 1 || !got->servers[0].host.starts_with("w")) {
        std::fprintf(stderr, "veri.dat okunamadı: %s\n", got ? "beklenmeyen içerik" : got.error().c_str());
        return 1;
      }
      // Once there is a backup it is always there, and always whole.
      if (stdfs::exists(dir_ / "veri.dat.yedek") && !read_file_store(dir_ / "veri.dat.yedek")) {
        std::fprintf(stderr, "yedek okunamadı: %zu bayt\n", slurp(dir_ / "veri.dat.yedek").size());
        return 2;
      }
    }
    return 0;
  });

  for (auto [pid, who] : {std::pair{w1, "yazıcı 1"}, std::pair{w2, "yazıcı 2"}, std::pair{reader, "okuyucu"}}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << who << " " << status;
  }
  const std::string last = load_store()->servers[0].host;
  EXPECT_TRUE(last == "w1-" + std::to_string(kSaves - 1) || last == "w2-" + std::to_string(kSaves - 1)) << last;
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

#endif

}  // namespace
}  // namespace qj
