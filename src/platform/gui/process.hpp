#pragma once
// Starting the program again with one changed environment variable (the renderer fallback).

#include <optional>
#include <string>
#include <vector>

namespace qj::platform {

// The running executable's path, or none.
std::optional<std::string> executable_path();

// Starts `exe` with `args` (without the program path) and the current environment plus `name`=`value`,
// standard streams inherited, and waits for it. The child's exit code (128 + signal when a signal ended
// it), or none when it could not be started.
std::optional<int> run_child_with_env(const std::string& exe, const std::vector<std::string>& args,
                                      const std::string& name, const std::string& value);

// A last resort for faults that no exception reports (a crash inside a graphics driver): while armed, a
// fatal signal replaces the process by `exe` with `args` and `name`=`value` added to the environment, so
// the caller of this process sees the new run's exit code. Everything is prepared at arming time; the
// signal handler only calls execve. Disarming restores the default handlers.
void arm_crash_relaunch(const std::string& exe, const std::vector<std::string>& args, const std::string& name,
                        const std::string& value);
// While armed instead: a fatal fault writes `text` and a line feed to standard error and ends the process
// with 0; on Windows, where a windowed program's standard error leads nowhere, it first shows `text` in an
// error box titled `title`.
void arm_crash_message(const std::string& title, const std::string& text);
void disarm_crash_handlers();

}  // namespace qj::platform
