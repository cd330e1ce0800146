#pragma once
// The page state of one server (ServerView), the selected tab and the edit state of the server dialog:
// what the window state keeps for the server pages between frames.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "checker/check_state.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

enum class ServerTab : uint8_t { General = 0, Setup = 1, Proxies = 2, Management = 3, ConnectionLogs = 4, Terminal = 5 };

// The line shape of a proxy list export.
enum class ExportFormat : uint8_t { IpPortUserPass = 0, UserPassAtIpPort = 1, ProtocolUrl = 2, IpPortOnly = 3 };

// Which rows of the proxy test table are shown.
enum class TestFilter : uint8_t { All = 0, Working = 1, Failed = 2 };

struct ServerView {
  std::optional<RotationInfo> rotation_info;
  std::string system_text;
  DeployForm form;
  std::string form_error;
  ProxyAuth manage_auth = ProxyAuth::Random;
  std::string manage_user;
  std::string manage_pass;
  std::string manage_whitelist;
  std::string add_count = "10";
  std::string add_ip;
  std::string delete_count = "1";
  std::string port_text = "20000";
  std::string rotation_text = "10";
  std::string manage_error;
  std::string log_filter;
  uint32_t log_lines = 500;
  std::map<AddressKind, FetchedLogs> fetched_logs;
  std::string test_count = "100";
  TestFilter test_filter = TestFilter::All;
  ExportFormat export_format = ExportFormat::IpPortUserPass;
  // Shared with the proxy test tasks; lock its mutex to read or write it.
  std::shared_ptr<CheckState> checker = std::make_shared<CheckState>();
  std::string command;
  std::optional<InstallStatus> install_status;
  std::optional<ScanResult> scan;
  AddressKind shown_kind = AddressKind::Ipv6;
  bool status_requested = false;
};

// A fresh page state: the form is the server's last deployment form (or the default one) and the shown
// kind is the server's installed kind (Ipv6 when it has none).
ServerView server_view_new(const Server& server);

// The server dialog's state: a whole copy of the record being edited.
struct ServerForm {
  Server server;
  std::string error;
  bool is_new = false;
  bool show_password = false;
};

}  // namespace qj
