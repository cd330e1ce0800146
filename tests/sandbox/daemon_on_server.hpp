#pragma once
// Our proxy daemon put on the sandbox server by hand, for integration tests that talk to it directly
// rather than through an installation: the binary goes into a folder of the server's /root, the test
// writes the configuration next to it, and the daemon starts detached from there.
//
//   std::string error = qj::testing::place_daemon(sb->root + "/mytest", QJ_DAEMON_BIN);
//   std::ofstream(sb->root + "/mytest/3proxy.cfg") << "daemon\npidfile /root/mytest/3proxy.pid\n...";
//   if (error.empty()) error = qj::testing::start_daemon(*sb, "/root/mytest");

#include <filesystem>
#include <string>

#include "sandbox/sandbox.hpp"

namespace qj::testing {

// Copies the daemon binary to HOST_DIR/3proxy (HOST_DIR is created and seen on the server under its
// /root) and makes it executable. Returns an error message, or an empty string.
inline std::string place_daemon(const std::string& host_dir, const std::string& binary) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(host_dir, ec);
  fs::copy_file(binary, host_dir + "/3proxy", fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy the daemon: " + ec.message();
  fs::permissions(host_dir + "/3proxy", fs::perms::owner_all, fs::perm_options::add, ec);
  return {};
}

// Runs SERVER_DIR/3proxy [OPTIONS] SERVER_DIR/3proxy.cfg on the server; the configuration says
// "daemon", so this returns once every service listens. Returns an error message with the daemon's
// output, or an empty string.
inline std::string start_daemon(const Sandbox& sb, const std::string& server_dir, const std::string& options = {}) {
  const std::string& d = server_dir;
  // The detached daemon must not keep our output pipes open, or the call would wait for it.
  const auto r = server(sb, d + "/3proxy " + (options.empty() ? "" : options + " ") + d + "/3proxy.cfg </dev/null >" +
                                d + "/start.out 2>&1; rc=$?; cat " + d + "/start.out; exit $rc");
  if (r.exit_code != 0) return "the daemon did not start: " + r.out + r.err;
  return {};
}

}  // namespace qj::testing
