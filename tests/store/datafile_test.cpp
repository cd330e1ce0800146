// The data file's life cycle on a real temporary folder: first save, backup, plain JSON, the bare magic,
// a failed rename, a file sealed under another key, and the copy kept of an unreadable file.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <fstream>
#include <sstream>
#include <string>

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
  EXPECT_FALSE(stdfs::exists(dir_ / "veri.dat.tmp"));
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
  std::string tmp = slurp(dir_ / "veri.dat.tmp");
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
