// The data file's life cycle on a real temporary folder: first save, backup, plain JSON, the bare magic,
// failed renames, a file sealed under another key, the copy kept of an unreadable file, the clean-up of
// ended runs' temporary files, and saves and first saves of several processes at once.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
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

Store one_server_store(const std::string& host) {
  Store s;
  Server srv = new_server(1);
  srv.host = host;
  s.servers.push_back(srv);
  s.next_id = 2;
  return s;
}

// A data file's Store from its bytes (the backup's, for instance), or nothing when it is not whole.
std::optional<Store> store_from_bytes(const std::string& bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != "QJY1") return std::nullopt;
  auto json = unseal_data(std::string_view(bytes).substr(4));
  if (!json) return std::nullopt;
  auto store = read_store_json(*json);
  if (!store) return std::nullopt;
  return *store;
}

std::optional<Store> read_file_store(const stdfs::path& p) { return store_from_bytes(slurp(p)); }

// ---- other processes of this test program ----
//
// The concurrency tests start this very program again in a role (QJ_TEST_ROLE "writer 1 150", "reader
// 600", "first 2", "none"). The role runs from a static initialiser, before any test, and the process
// ends with its result. It finds the data folder and the key folder in the environment its parent set,
// and with QJ_TEST_GO it first waits for that file, so that all of a round's processes start together.
// It waits for as long as its parent (QJ_TEST_PARENT) lives: however slowly a loaded machine starts the
// others, and however long the parent works before it lets a waiting process end.

#ifdef _WIN32
bool parent_ended() {
  static HANDLE parent = [] {
    const auto id = platform::env_text("QJ_TEST_PARENT");
    return id ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(*id))) : nullptr;
  }();
  return parent == nullptr || WaitForSingleObject(parent, 0) == WAIT_OBJECT_0;
}
#else
bool parent_ended() {
  const auto id = platform::env_text("QJ_TEST_PARENT");
  return !id || std::to_string(getppid()) != *id;
}
#endif

int run_role(const std::string& role) {
  if (auto go = platform::env_text("QJ_TEST_GO")) {
    while (!stdfs::exists(from_utf8(*go))) {
      if (parent_ended()) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::istringstream in(role);
  std::string kind;
  int who = 0, count = 0;
  in >> kind;
  if (kind == "none") return 0;
  if (kind == "writer") {
    in >> who >> count;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      auto r = save_store(one_server_store("w" + std::to_string(who) + "-" + std::to_string(i)));
      if (!r) {
        std::fprintf(stderr, "yazıcı %d, kayıt %d: %s\n", who, i, r.error().c_str());
        ++failed;
      }
    }
    return failed == 0 ? 0 : 1;
  }
  if (kind == "reader") {
    in >> count;
    const stdfs::path backup = from_utf8(data_dir()) / "veri.dat.yedek";
    for (int i = 0; i < count; ++i) {
      auto got = load_store();
      if (!got || got->servers.size() != 1 || !got->servers[0].host.starts_with("w")) {
        std::fprintf(stderr, "veri.dat okunamadı: %s\n", got ? "beklenmeyen içerik" : got.error().c_str());
        return 1;
      }
      // Once there is a backup it is always there, and always whole. (Windows refuses to open a file for
      // the moment it is being replaced; that is no torn file.)
      auto bytes = platform::read_file(utf8(backup));
      if (bytes && !store_from_bytes(*bytes)) {
        std::fprintf(stderr, "yedek okunamadı: %zu bayt\n", bytes->size());
        return 2;
      }
    }
    return 0;
  }
  if (kind == "first") {
    // A first seal and a first save at the same moment as the others: the sealed text is kept beside the
    // data folder so that the parent can check that it still opens once every process is done.
    in >> who;
    const std::string text = "blob " + std::to_string(who);
    auto sealed = seal_data(text);
    if (!sealed) {
      std::fprintf(stderr, "mühürlenemedi: %s\n", sealed.error().c_str());
      return 1;
    }
    spit(from_utf8(data_dir()).parent_path() / ("blob-" + std::to_string(who)), *sealed);
    auto saved = save_store(one_server_store("f" + std::to_string(who)));
    if (!saved) {
      std::fprintf(stderr, "ilk kayıt %d: %s\n", who, saved.error().c_str());
      return 1;
    }
    return 0;
  }
  return 4;
}

[[maybe_unused]] const bool role_ran = [] {
  auto role = platform::env_text("QJ_TEST_ROLE");
  if (!role) return false;
  std::fflush(stdout);
  std::exit(run_role(*role));
}();

#ifdef _WIN32
struct Child {
  HANDLE process = nullptr;
  uint64_t pid = 0;
  DWORD start_error = 0;
};

// Under wine, CreateProcess fails now and then on a loaded machine: the new process ends in wine's own
// start-up, before any code of this program has run in it, and wait_role could only report it as the exit
// code -1. Such a process took no part in what the test does (its round's signal comes only after every
// process has started), so it is started again, a few times at most; the last error goes to the report.
Child start_role(const std::string& role) {
  set_env("QJ_TEST_ROLE", role);
  set_env("QJ_TEST_PARENT", std::to_string(platform::process_id()));
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  Child child;
  for (int attempt = 0; attempt < 3 && !child.process; ++attempt) {
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      child = Child{pi.hProcess, pi.dwProcessId, 0};
    } else {
      child.start_error = GetLastError();
    }
  }
  unset_env("QJ_TEST_ROLE");
  unset_env("QJ_TEST_PARENT");
  return child;
}

int wait_role(Child& child) {
  if (!child.process) {
    ADD_FAILURE() << "the process could not be started: error " << child.start_error;
    return -1;
  }
  WaitForSingleObject(child.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process, &code);
  CloseHandle(child.process);
  child.process = nullptr;
  return static_cast<int>(code);
}
#else
struct Child {
  pid_t process = -1;
  uint64_t pid = 0;
};

Child start_role(const std::string& role) {
  set_env("QJ_TEST_ROLE", role);
  set_env("QJ_TEST_PARENT", std::to_string(platform::process_id()));
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  Child child;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) child = Child{pid, static_cast<uint64_t>(pid)};
  unset_env("QJ_TEST_ROLE");
  unset_env("QJ_TEST_PARENT");
  return child;
}

int wait_role(Child& child) {
  if (child.process < 0) return -1;
  int status = 0;
  if (waitpid(child.process, &status, 0) != child.process) return -1;
  child.process = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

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

  static Store one_server(const char* host) { return one_server_store(host); }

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

TEST_F(DataFile, FailedSavesKeepTheOldFileAndLeaveNoCopies) {
  ASSERT_TRUE(save_store(one_server("old")));
  // A folder where veri.dat should go cannot be replaced by a rename.
  stdfs::path file = dir_ / "veri.dat";
  stdfs::rename(file, dir_ / "old.dat");
  stdfs::create_directory(file);
  spit(file / "inside", "old content");
  for (int i = 0; i < 5; ++i) {
    auto r = save_store(one_server("new"));
    ASSERT_FALSE(r);
#ifdef _WIN32
    EXPECT_TRUE(r.error().starts_with("Kayıt yazılamadı: ") && r.error().ends_with("(os error 5)")) << r.error();
#else
    EXPECT_EQ(r.error(), "Kayıt yazılamadı: Is a directory (os error 21)");
#endif
    EXPECT_EQ(slurp(file / "inside"), "old content");
    EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << "after failed save " << i + 1;
  }
}

// What start-up removes: the temporary files of runs whose process has ended, nothing of a process that
// still runs (it may be saving this very moment) and nothing that is not a save's temporary file.
TEST_F(DataFile, StartUpRemovesOnlyLeftoversOfEndedRuns) {
  ASSERT_TRUE(save_store(one_server("h")));
  const std::string saved = slurp(dir_ / "veri.dat");
  // The running process first: Windows hands a freed process id to the next new process at once.
  set_env("QJ_TEST_GO", utf8(root_ / "go-live"));
  Child live = start_role("none");
  unset_env("QJ_TEST_GO");
  Child ended = start_role("none");
  ASSERT_EQ(wait_role(ended), 0);
  const std::string e = std::to_string(ended.pid), l = std::to_string(live.pid);
  const std::string self = std::to_string(platform::process_id());

  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"veri.dat.tmp-" + e + "-1", true},
      {"veri.dat.yedek.tmp-" + e + "-7", true},
      {"veri.dat.tmp-" + l + "-2", false},  // its process still runs
      {"veri.dat.tmp-" + self + "-99", false},
      {"veri.dat.tmp", false},  // not a name this program's saves use now
      {"veri.dat.tmp-" + e, false},
      {"veri.dat.tmp-" + e + "-1x", false},
      {"veri.dat.tmp-x-1", false},
      {"veri.dat.tmp-0-1", false},
      {"veri.dat.yedek-" + e + "-1", false},
      {"veri.dat.okunamadi-20240101-000000", false},
  };
  for (const Case& c : cases) spit(dir_ / c.name, "copy");
  EXPECT_EQ(remove_save_leftovers(), 2u);
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_EQ(slurp(dir_ / "veri.dat"), saved);

  // Once that process has ended, its file goes at the next start.
  spit(root_ / "go-live", "");
  ASSERT_EQ(wait_role(live), 0);
  EXPECT_EQ(remove_save_leftovers(), 1u);
  EXPECT_FALSE(stdfs::exists(dir_ / ("veri.dat.tmp-" + l + "-2")));

  // With no folder there is nothing to do, and nothing is created.
  set_env("QJ_DATA_DIR", utf8(root_ / "nowhere"));
  EXPECT_EQ(remove_save_leftovers(), 0u);
  EXPECT_FALSE(stdfs::exists(root_ / "nowhere"));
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

// A window that starts on a data file that does not open shows an empty list, and adding a server is
// the natural next step: its saves never touch the backup, the last data file that opened, until a later
// start reads the data file again.
TEST_F(DataFile, UnreadableFileNeverReplacesTheBackup) {
  Store many;
  for (uint64_t id = 1; id <= 321; ++id) {
    Server srv = new_server(id);
    srv.host = "10.0." + std::to_string(id / 256) + "." + std::to_string(id % 256);
    many.servers.push_back(srv);
  }
  many.next_id = 322;
  enum class Backup { Good, None, Damaged };
  struct Case {
    const char* name;
    std::string damaged;
    Backup backup;
  };
  const std::vector<Case> cases = {
      {"plain text", "{bozuk", Backup::Good},
      {"sealed, does not open", "QJY1" + std::string(996, 'x'), Backup::Good},
      {"empty file", "", Backup::Good},
      {"no backup", "{bozuk", Backup::None},
      {"backup damaged too", "QJY1zz", Backup::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_);
    const stdfs::path file = dir_ / "veri.dat", backup = dir_ / "veri.dat.yedek";
    if (c.backup != Backup::None) {
      ASSERT_TRUE(save_store(many));
      ASSERT_TRUE(save_store(one_server("last")));  // the backup now holds `many`
      if (c.backup == Backup::Damaged) spit(backup, "{yarım");
    } else {
      stdfs::create_directories(dir_);
    }
    spit(file, c.damaged);
    const std::string backup_before = c.backup == Backup::None ? std::string() : slurp(backup);

    DataFileState state;
    auto loaded = load_store(&state);
    ASSERT_FALSE(loaded);
    const std::string banner = load_failure_banner(loaded.error());
    EXPECT_EQ(banner, c.backup == Backup::Good ? loaded.error() + " " + std::string(backup_kept_note) : loaded.error());

    // Two saves of this window: the damaged file is kept under its own name, the backup stays as it was.
    ASSERT_TRUE(save_store(one_server("new-1"), &state));
    ASSERT_TRUE(save_store(one_server("new-2"), &state));
    EXPECT_EQ(slurp(from_utf8(state.kept_copy)), c.damaged);
    EXPECT_EQ(load_store()->servers[0].host, "new-2");
    if (c.backup == Backup::None) {
      EXPECT_FALSE(stdfs::exists(backup));
    } else {
      const std::string now = slurp(backup);  // compared whole, reported by size: it is a large file
      EXPECT_TRUE(now == backup_before) << "the backup was replaced: " << backup_before.size() << " bytes before, "
                                        << now.size() << " now";
    }
    if (c.backup == Backup::Good) {
      EXPECT_EQ(read_file_store(backup), many);
    }
    EXPECT_EQ(temporary_files(), std::vector<std::string>{});

    // The next start reads the data file again: from then on each save keeps the file it replaces.
    DataFileState next;
    ASSERT_TRUE(load_store(&next));
    const std::string current = slurp(file);
    ASSERT_TRUE(save_store(one_server("next"), &next));
    EXPECT_TRUE(slurp(backup) == current) << "the backup is not the file the save replaced";
    if (HasFailure()) break;
  }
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

// Two writer processes and a reader on one folder: no save fails, and every read finds a whole file. (On
// Windows the reader's open file refuses the writers' renames for a moment: the saves wait it out.)
TEST_F(DataFile, ConcurrentSavesNeverShowATornFile) {
#ifdef _WIN32
  constexpr int kSaves = 100;
#else
  constexpr int kSaves = 150;
#endif
  ASSERT_TRUE(save_store(one_server("w0-0")));  // makes the folder and the sealing key before the race

  set_env("QJ_TEST_GO", utf8(root_ / "go"));
  std::vector<std::pair<Child, std::string>> children;
  children.emplace_back(start_role("writer 1 " + std::to_string(kSaves)), "yazıcı 1");
  children.emplace_back(start_role("writer 2 " + std::to_string(kSaves)), "yazıcı 2");
  children.emplace_back(start_role("reader " + std::to_string(4 * kSaves)), "okuyucu");
  unset_env("QJ_TEST_GO");
  spit(root_ / "go", "");
  for (auto& [child, who] : children) EXPECT_EQ(wait_role(child), 0) << who;

  const std::string last = load_store()->servers[0].host;
  EXPECT_TRUE(last == "w1-" + std::to_string(kSaves - 1) || last == "w2-" + std::to_string(kSaves - 1)) << last;
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// Processes that seal and save for the first time at the same moment, on a new data folder and (on Linux)
// without a key yet: every save succeeds, one key is left, and everything sealed opens with it afterwards.
TEST_F(DataFile, SimultaneousFirstSavesShareOneKey) {
#ifdef _WIN32
  constexpr int kRounds = 4;
#else
  constexpr int kRounds = 20;
#endif
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    const stdfs::path at = root_ / ("first-" + std::to_string(round));
    stdfs::create_directory(at);
    set_env("QJ_DATA_DIR", utf8(at / "data"));
    set_env("XDG_DATA_HOME", utf8(at / "keys"));
    set_env("QJ_TEST_GO", utf8(at / "go"));
    std::vector<Child> children;
    for (int i = 0; i < kProcesses; ++i) children.push_back(start_role("first " + std::to_string(i)));
    unset_env("QJ_TEST_GO");
    spit(at / "go", "");
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(wait_role(children[i]), 0) << "round " << round << ", " << i;

    for (int i = 0; i < kProcesses; ++i) {
      auto opened = unseal_data(slurp(at / ("blob-" + std::to_string(i))));
      EXPECT_EQ(opened ? *opened : opened.error(), "blob " + std::to_string(i)) << "round " << round;
    }
    auto loaded = load_store();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->servers[0].host.starts_with("f")) << loaded->servers[0].host;
    dir_ = at / "data";
    EXPECT_EQ(temporary_files(), std::vector<std::string>{}) << "round " << round;
#ifndef _WIN32
    std::vector<std::string> key_folder;
    for (const auto& e : stdfs::directory_iterator(from_utf8(seal_key_path()).parent_path()))
      key_folder.push_back(e.path().filename().string());
    EXPECT_EQ(key_folder, std::vector<std::string>{"veri-anahtari"}) << "round " << round;
#endif
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qj
