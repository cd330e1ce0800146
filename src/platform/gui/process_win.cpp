/*
 * Runs the program again on Windows with one environment variable replaced, either as a child that
 * is waited for or from the unhandled-exception filter. The arguments become one command line
 * quoted for CommandLineToArgvW, and the environment becomes a sorted Unicode block with the old
 * entry for the name removed. start_and_wait runs the child with the inherited standard handles
 * and returns its exit code. Arming stores a prepared CrashPlan in g_plan and installs
 * crash_filter once, keeping the earlier filter in g_previous for disarming.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/gui/process.hpp"

namespace qj::platform {

namespace {

// One argument quoted so that the child's CommandLineToArgvW gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  // An argument without space, tab, newline, vertical tab or quote goes in bare; an empty one is
  // quoted so it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, to_wide(exe));
  for (const std::string& a : args) append_quoted(line, to_wide(a));
  return line;
}

bool same_name(const std::wstring& entry, const std::wstring& prefix) {
  // Environment names compare case-insensitively, so the prefix "Path=" also matches "PATH=...".
  return entry.size() >= prefix.size() &&
         CompareStringOrdinal(entry.data(), static_cast<int>(prefix.size()), prefix.data(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// The current environment with `name`=`value` set, as a sorted Unicode environment block.
std::wstring environment_block(const std::string& name, const std::string& value) {
  const std::wstring prefix = to_wide(name) + L"=";
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      if (!same_name(entry, prefix)) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(env);
  }
  entries.push_back(prefix + to_wide(value));
  // CreateProcessW expects the block sorted by name, without regard to case.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // A second null after the last entry's own null ends the block.
  block.push_back(L'\0');
  return block;
}

// line is a copy because CreateProcessW may write into the command-line buffer.
std::optional<int> start_and_wait(const std::wstring& exe, std::wstring line, std::wstring& env) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                      nullptr, &si, &pi))
    return std::nullopt;
  // The thread handle is not needed, so it is closed at once.
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  // If the exit code cannot be read, code stays 1.
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// What the exception filter needs, prepared while arming.
struct CrashPlan {
  bool relaunch = false;
  std::wstring exe;
  std::wstring line;
  std::wstring env;
  std::wstring message;
  std::wstring title;
};
CrashPlan* g_plan = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;
bool g_armed = false;

LONG WINAPI crash_filter(EXCEPTION_POINTERS*) {
  if (g_plan && g_plan->relaunch) {
    // Windows has no exec, so the new run starts as a child, and this process ends with that
    // child's exit code, or 1 when it could not start.
    std::optional<int> code = start_and_wait(g_plan->exe, g_plan->line, g_plan->env);
    ExitProcess(code ? static_cast<UINT>(*code) : 1u);
  }
  if (g_plan) {
    const std::string text = from_wide(g_plan->message) + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD wrote = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE)
      WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    // Started from its icon, the program's standard error leads nowhere: the box is what the user sees.
    MessageBoxW(nullptr, g_plan->message.c_str(), g_plan->title.c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
    ExitProcess(0);
  }
  // Without a plan, the exception goes on to the system's default handling.
  return EXCEPTION_CONTINUE_SEARCH;
}

void arm(CrashPlan* plan) {
  delete g_plan;
  g_plan = plan;
  // The filter is installed only once, so re-arming swaps the plan without saving crash_filter as
  // the earlier filter.
  if (!g_armed) {
    g_previous = SetUnhandledExceptionFilter(crash_filter);
    g_armed = true;
  }
}

}  // namespace

std::optional<std::string> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A return equal to the buffer size means the name was cut off. From MAX_PATH (260), doubling
    // reaches 33280, and a name still cut off at that size gives none.
    if (n < buffer.size()) return from_wide(std::wstring_view(buffer.data(), n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<int> run_child_with_env(const std::string& exe, const std::vector<std::string>& args,
                                      const std::string& name, const std::string& value) {
  std::wstring env = environment_block(name, value);
  return start_and_wait(to_wide(exe), command_line(exe, args), env);
}

void arm_crash_relaunch(const std::string& exe, const std::vector<std::string>& args, const std::string& name,
                        const std::string& value) {
  arm(new CrashPlan{true, to_wide(exe), command_line(exe, args), environment_block(name, value), {}, {}});
}

void arm_crash_message(const std::string& title, const std::string& text) {
  arm(new CrashPlan{false, {}, {}, {}, to_wide(text), to_wide(title)});
}

void disarm_crash_handlers() {
  if (g_armed) {
    SetUnhandledExceptionFilter(g_previous);
    g_armed = false;
  }
  delete g_plan;
  g_plan = nullptr;
}

}  // namespace qj::platform
