// The Windows relaunch under wine: the program started again from a folder whose name is not ASCII gets
// every argument back unchanged (spaces, quotes, backslashes, Turkish letters, an empty one) and the one
// changed environment variable, and the caller gets the child's exit code. The child is this very test
// program, told by an environment variable to write what it received and end.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/gui/process.hpp"

namespace {

namespace fs = qj::platform;
namespace stdfs = std::filesystem;

constexpr const char* kChildOut = "QJ_TEST_CHILD_OUT";

stdfs::path from_utf8(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }
std::string utf8(const stdfs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

TEST(ProcessWin, ChildGetsArgumentsEnvironmentAndGivesItsCode) {
  const std::optional<std::string> self = fs::executable_path();
  ASSERT_TRUE(self);
  const stdfs::path dir = stdfs::temp_directory_path() / stdfs::path(u8"qj-süreç Şule");
  stdfs::create_directories(dir);
  const stdfs::path copy = dir / stdfs::path(u8"çocuk.exe");
  stdfs::copy_file(from_utf8(*self), copy, stdfs::copy_options::overwrite_existing);
  const stdfs::path out = dir / "out.txt";
  SetEnvironmentVariableW(fs::to_wide(kChildOut).c_str(), fs::to_wide(utf8(out)).c_str());

  const std::vector<std::string> args = {"düz", "iki kelime", "tırnak\"içinde", "sonda\\", "a\\\\\"b", "",
                                         "Şule çalışıyor", "--cli"};
  const std::optional<int> code = fs::run_child_with_env(utf8(copy), args, "QJ_RENDERER", "opengl");
  SetEnvironmentVariableW(fs::to_wide(kChildOut).c_str(), nullptr);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 42);

  auto received = fs::read_file(utf8(out));
  ASSERT_TRUE(received) << received.error().text;
  std::string want = utf8(copy) + "\n";
  for (const std::string& a : args) want += a + "\n";
  want += "QJ_RENDERER=opengl\n";
  EXPECT_EQ(*received, want);
  stdfs::remove_all(dir);
}

TEST(ProcessWin, MissingProgramIsNoChild) {
  EXPECT_FALSE(fs::run_child_with_env("Z:\\qj-yok\\yok.exe", {}, "QJ_RENDERER", "opengl"));
}

}  // namespace

int main(int argc, char** argv) {
  // As the child: write the path, the arguments and QJ_RENDERER, one a line, and end with 42.
  if (std::optional<std::string> out = fs::env_text(kChildOut)) {
    std::string text;
    for (const std::string& a : fs::program_args(argc, argv)) text += a + "\n";
    text += "QJ_RENDERER=" + fs::env_text("QJ_RENDERER").value_or("(yok)") + "\n";
    return fs::write_file(*out, text) ? 42 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
