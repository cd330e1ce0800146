// The integration tests' sandbox helper on its own, without a sandbox: reading the env file, quoting for
// the shell, and running commands with input, captured output and a time limit.

#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using qj::testing::run_command;

// Fixture that points QJ_SANDBOX_DIR at a fresh temporary folder, so that load() reads the env
// file written there, and puts the caller's value back afterwards.
class SandboxEnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side from sharing one
    // folder.
    dir_ = fs::temp_directory_path() / ("qj-sandbox-hpp-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const char* old = std::getenv("QJ_SANDBOX_DIR");
    // An empty old_ means the variable was unset before the test, so TearDown unsets it again
    // rather than leaving an empty value.
    if (old) old_ = old;
    setenv("QJ_SANDBOX_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      setenv("QJ_SANDBOX_DIR", old_->c_str(), 1);
    else
      unsetenv("QJ_SANDBOX_DIR");
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before load() reads it; each call replaces the file.
  void write_env(const std::string& text) { std::ofstream(dir_ / "env") << text; }
  fs::path dir_;
  std::optional<std::string> old_;
};

// Besides the known fields, the text has a comment line, a blank line and an unknown key: load
// must skip the first two and still expose the unknown key through get().
TEST_F(SandboxEnvFile, ReadsEveryFieldOfTheEnvFile) {
  write_env(
      "QJ_SANDBOX_DIR=/s\nQJ_SB_SCRIPT=/x/sandbox.sh\nQJ_SB_HOST=198.18.0.2\nQJ_SB_PORT=22\n"
      "QJ_SB_PASSWORD=pw=with=equals\nQJ_SB_KBDINT_PORT=2222\nQJ_SB_SERVER_IPV4_EXTRA=198.18.1.2,198.18.1.3\n"
      "QJ_SB_IPV6_PREFIX_LEN=48\n# a comment\n\nQJ_SB_SOMETHING_NEW=42\n");
  std::string why;
  auto sb = qj::testing::load(&why);
  ASSERT_TRUE(sb) << why;
  EXPECT_EQ(sb->host, "198.18.0.2");
  EXPECT_EQ(sb->port, 22);
  EXPECT_EQ(sb->password, "pw=with=equals");  // only the first '=' separates
  EXPECT_EQ(sb->kbdint_port, 2222);
  EXPECT_EQ(sb->ipv6_prefix_len, 48);
  ASSERT_EQ(sb->server_ipv4_extra.size(), 2u);
  EXPECT_EQ(sb->server_ipv4_extra[1], "198.18.1.3");
  EXPECT_EQ(sb->get("QJ_SB_SOMETHING_NEW"), "42");
  EXPECT_EQ(sb->get("QJ_SB_MISSING"), "");
}

// The same why string is reused, so the second check relies on load() overwriting the earlier
// reason.
TEST_F(SandboxEnvFile, MissingOrIncompleteEnvFileGivesAReason) {
  std::string why;
  EXPECT_FALSE(qj::testing::load(&why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
  write_env("QJ_SB_HOST=198.18.0.2\n");
  EXPECT_FALSE(qj::testing::load(&why));
  EXPECT_NE(why.find("incomplete"), std::string::npos) << why;
}

TEST(SandboxHelper, ShellQuoteSurvivesTheShell) {
  // printf %s prints its one argument unchanged, so out equals s only if the quoted text reached
  // printf as exactly one word, with no expansion.
  for (const std::string s : {"plain", "two words", "it's", "$(echo no)", "a\"b\\c", "", "'''"}) {
    auto r = qj::testing::shell("printf %s " + qj::testing::shell_quote(s));
    EXPECT_EQ(r.out, s);
  }
}

TEST(SandboxHelper, RunCommandSeparatesOutputsAndKeepsTheExitCode) {
  auto r = run_command({"/bin/bash", "-c", "cat; echo to-err >&2; exit 3"}, "from-stdin");
  EXPECT_EQ(r.out, "from-stdin");
  EXPECT_EQ(r.err, "to-err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  // kill -TERM $$ ends bash itself, and a command ended by a signal reports 128 plus the signal
  // number, as a shell does.
  EXPECT_EQ(run_command({"/bin/bash", "-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);
  EXPECT_EQ(run_command({"/nonexistent/command"}).exit_code, 127);
}

TEST(SandboxHelper, InputThatIsNotReadDoesNotKillTheTest) {
  // 4 << 20 is 4194304 bytes, more than a pipe holds, and /bin/true never reads it, so writing the
  // input hits a closed pipe.
  auto r = run_command({"/bin/true"}, std::string(4 << 20, 'x'));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

// Whether a process has ended (gone, or a zombie waiting for its new parent).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  // An unreadable stat file means the process is gone. The fields are the pid, the command name in
  // parentheses, and the state letter.
  if (!(stat >> pid_text >> comm >> state)) return true;
  return state == "Z";
}

TEST(SandboxHelper, TimeLimitEndsTheWholeProcessGroup) {
  const fs::path file = fs::temp_directory_path() / ("qj-sandbox-hpp-pid-" + std::to_string(getpid()));
  // The final wait keeps bash alive as long as the background sleep runs, so only the one-second
  // limit can end the command. The sleep's pid goes to the file so the test can find the
  // grandchild.
  auto r = run_command({"/bin/bash", "-c", "sleep 60 & echo $! > " + file.string() + "; wait"}, {},
                       std::chrono::seconds(1));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  pid_t grandchild = 0;
  std::ifstream(file) >> grandchild;
  fs::remove(file);
  ASSERT_GT(grandchild, 0);
  // SIGKILL is delivered at once; the loop only allows for a busy machine.
  for (int i = 0; i < 100 && !ended(grandchild); ++i) usleep(50000);
  EXPECT_TRUE(ended(grandchild)) << "the command's own child outlived the time limit";
  // Kills the leftover sleep so a failed check does not leave it running for a minute.
  if (!ended(grandchild)) kill(grandchild, SIGKILL);
}

}  // namespace
