// Every shell line that the program sends to a server, read by `bash -n` and by shellcheck. The lines go
// through root's login shell (sshd runs "$SHELL -c"), which may be dash, so shellcheck reads them as POSIX
// sh; the parts that need bash start it themselves. Each builder is called with every variant it has; the
// packed commands are read as they are too, and so are their source files (payload/scripts/commands and
// its parts) and the POSIX files of payload/scripts/shared that the installers share with them.

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/markers.hpp"
#include "remote/ops/deploy.hpp"
#include "remote/ops/scan.hpp"
#include "remote/ops/service.hpp"
#include "remote/ops/status.hpp"
#include "remote/ops/upload.hpp"
#include "remote/server_shell.hpp"
#include "remote/spec.hpp"

namespace qj {
namespace {

namespace fs = std::filesystem;

struct Script {
  std::string name;
  std::string text;
};

std::vector<Script> all_scripts() {
  std::vector<Script> out;
  auto add = [&](std::string name, std::string_view text) { out.push_back({std::move(name), std::string(text)}); };

  add("status", status_script);
  add("info_probe", info_probe_command);
  add("scan_probe", scan_probe_script);
  add("lib_check", lib_check_command);
  add("ipv6_check", kIpv6CheckCommand);
  add("firewall", kFirewallCommand);
  add("old_ipv6", kOldIpv6Command);
  add("upload", upload_command("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));

  const std::vector<std::pair<std::string, AddressKind>> kinds = {{"ipv6", AddressKind::Ipv6},
                                                                  {"ipv4", AddressKind::Ipv4}};
  const std::vector<std::pair<std::string, ServiceAction>> actions = {{"refresh", ServiceAction::Refresh},
                                                                      {"start", ServiceAction::Start},
                                                                      {"stop", ServiceAction::Stop},
                                                                      {"restart", ServiceAction::Restart},
                                                                      {"logs", ServiceAction::Logs},
                                                                      {"clear_logs", ServiceAction::ClearLogs},
                                                                      {"rotation", ServiceAction::RotationStatus},
                                                                      {"uninstall", ServiceAction::Uninstall}};
  for (const auto& [kname, kind] : kinds) {
    const bool ipv4 = kind == AddressKind::Ipv4;
    add("log_state_" + kname, log_state_command(kind));
    add("list_" + kname, list_command(kind));
    add("list_after_action_" + kname, list_after_action_command(kind));
    add("upload_probe_" + kname, upload_probe_command(ipv4));
    add("set_identity_" + kname, set_identity_command(kind));
    add("settle_" + kname, settle_command(kind));
    for (const auto& [aname, action] : actions)
      add("service_" + aname + "_" + kname, service_action_script(action, kind, 1000));
    for (bool socks5 : {false, true})
      add(std::string("selftest_") + (socks5 ? "socks5_" : "http_") + kname,
          selftest_command(std::string(install_dir(kind)) + "/proxyler.txt", socks5, ipv4));
  }

  // The installer itself is checked from its source files; here only the line that carries it.
  const std::string installer = "#!/bin/bash\nset -u\necho \"$1\"\r\n";
  add("run_script_no_peer", run_script_command(installer, 1500, std::nullopt));
  add("run_script_public_v4", run_script_command(installer, 300, asio::ip::make_address("8.8.8.8")));
  add("run_script_v6", run_script_command(installer, 300, asio::ip::make_address("2001:db8::1")));

  // The packed commands without arguments, and the files they are made of.
  for (const server_shell::Command& c : server_shell::all()) add("packed_" + std::string(c.name), c.text);
  const fs::path src = QJ_SCRIPTS_SOURCE_DIR;
  std::vector<fs::path> files = {src / "shared/proc.sh", src / "shared/ports.sh"};
  for (const fs::path& dir : {src / "commands", src / "commands/parts"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".sh") files.push_back(e.path());
    }
  }
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    add("source_" + f.parent_path().filename().string() + "_" + f.stem().string(), text);
  }
  return out;
}

// Runs `command`; its exit status and everything it printed (standard error joined in).
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  return {pclose(pipe), output};
}

class ScriptLint : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qj-script-lint-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const Script& s : all_scripts()) {
      const fs::path file = dir_ / (s.name + ".sh");
      std::ofstream(file, std::ios::binary) << s.text << '\n';
      files_.emplace_back(s.name, file);
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::vector<std::pair<std::string, fs::path>> files_;
};

TEST_F(ScriptLint, EveryScriptParsesUnderBashAndSh) {
  // Every command file is there: the packed ones and their sources.
  ASSERT_GE(files_.size(), 2 * server_shell::all().size());
  for (const auto& [name, file] : files_) {
    for (const char* shell : {"bash", "sh"}) {
      const auto [status, output] = run(std::string(shell) + " -n '" + file.string() + "'");
      EXPECT_EQ(status, 0) << name << " (" << shell << " -n):\n" << output;
    }
  }
}

// Left out on purpose:
// SC1091: the connection test reads /etc/os-release of the server, which shellcheck cannot follow here.
// SC3045: the start part raises the open-file and process limits with ulimit -n/-u; a shell without
//         these options only prints an error, which the part discards, and the daemon starts anyway.
constexpr const char* kExcluded = "SC1091,SC3045";

TEST_F(ScriptLint, ShellcheckFindsNothing) {
  if (run("command -v shellcheck").first != 0) GTEST_SKIP() << "shellcheck is not installed";
  for (const auto& [name, file] : files_) {
    const auto [status, output] =
        run(std::string("shellcheck -s sh -f gcc -e ") + kExcluded + " '" + file.string() + "'");
    EXPECT_EQ(status, 0) << name << ":\n" << output;
  }
}

}  // namespace
}  // namespace qj
