/*
 * Runs the program again on Linux with one environment variable replaced, either as a child that
 * is waited for or, from a fatal-signal handler, by replacing the process image. build_env copies
 * environ without any entry for the name and appends name=value. run_child_with_env turns that
 * into argv and envp arrays for posix_spawn and waitpid. The arm functions build an ExecPlan in
 * g_plan ahead of time, so fatal_handler only reads prepared pointers and calls execve, write or
 * _exit.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gui/process.hpp"

extern char** environ;

namespace qj::platform {

namespace {

// argv/envp kept alive for the whole armed period: the signal handler may not allocate.
struct ExecPlan {
  std::string exe;
  // argv and envp point into these strings, so they are taken only after the last push_back;
  // growing the vector could move short strings' bytes.
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string message;
  bool relaunch = false;
};
ExecPlan* g_plan = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void build_env(const std::string& name, const std::string& value, std::vector<std::string>& storage,
               std::vector<std::size_t>& env_index) {
  // The '=' in the prefix keeps name "GL" from dropping "GLX=2" while "GL=1" is dropped.
  const std::string prefix = name + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    // Indexes rather than pointers are kept, since storage may still reallocate.
    env_index.push_back(storage.size());
    storage.emplace_back(*e);
  }
  env_index.push_back(storage.size());
  storage.push_back(prefix + value);
}

void fatal_handler(int) {
  if (g_plan && g_plan->relaunch) {
    // execve returns only on failure, which falls through to _exit(1).
    execve(g_plan->exe.c_str(), g_plan->argv.data(), g_plan->envp.data());
  } else if (g_plan) {
    ssize_t ignored = write(STDERR_FILENO, g_plan->message.data(), g_plan->message.size());
    (void)ignored;
    _exit(0);
  }
  _exit(1);
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = fatal_handler;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND lets a second fault end the process normally. SA_NODEFER keeps the signal
  // unblocked, and execve passes the signal mask on to the new run.
  sa.sa_flags = SA_NODEFER | SA_RESETHAND;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

std::optional<std::string> executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<int> run_child_with_env(const std::string& exe, const std::vector<std::string>& args,
                                      const std::string& name, const std::string& value) {
  std::vector<std::string> storage;
  std::vector<std::size_t> env_index;
  build_env(name, value, storage, env_index);
  std::vector<char*> envp;
  for (std::size_t i : env_index) envp.push_back(storage[i].data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_storage{exe};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn reports failure through its return value, not errno; argv[0] is exe itself.
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGSEGV (11) gives 139.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void arm_crash_relaunch(const std::string& exe, const std::vector<std::string>& args, const std::string& name,
                        const std::string& value) {
  auto* plan = new ExecPlan;
  plan->exe = exe;
  plan->relaunch = true;
  std::vector<std::size_t> env_index;
  build_env(name, value, plan->storage, env_index);
  const std::size_t argv_start = plan->storage.size();
  plan->storage.push_back(exe);
  for (const auto& a : args) plan->storage.push_back(a);
  for (std::size_t i : env_index) plan->envp.push_back(plan->storage[i].data());
  plan->envp.push_back(nullptr);
  for (std::size_t i = argv_start; i < plan->storage.size(); ++i) plan->argv.push_back(plan->storage[i].data());
  plan->argv.push_back(nullptr);
  delete g_plan;
  g_plan = plan;
  install_handlers();
}

void arm_crash_message(const std::string&, const std::string& text) {
  auto* plan = new ExecPlan;
  plan->message = text + "\n";
  delete g_plan;
  g_plan = plan;
  install_handlers();
}

void disarm_crash_handlers() {
  // Default handlers go back before the plan is freed, so the handler never reads a freed plan.
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
  delete g_plan;
  g_plan = nullptr;
}

}  // namespace qj::platform
