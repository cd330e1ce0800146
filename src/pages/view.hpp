#pragma once
// The page state of one server (ServerView) and the edit state of the server dialog: what the window
// state keeps for the server pages between frames; and what every page reads of the state.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check_state.hpp"
#include "remote/types.hpp"
#include "store/names.hpp"
#include "store/records.hpp"
#include "pages/actions.hpp"

namespace qj {

class ProxiesTabState;  // pages/tab_proxies_model.hpp

// The line shape of a proxy list export.
enum class ExportFormat : uint8_t { IpPortUserPass = 0, UserPassAtIpPort = 1, ProtocolUrl = 2, IpPortOnly = 3 };

// Which rows of the proxy test table are shown.
enum class TestFilter : uint8_t { All = 0, Working = 1, Failed = 2 };

// The row of the management tab whose value was refused: its message is shown under that row, where the
// user pressed (the tab is taller than a small window shows at once).
enum class ManageRow : uint8_t { None = 0, Auth, Whitelist, Add, Delete, Port, Rotation };

// What the management tab's fields hold for one installation kind, and its refusal message: the IPv4 and
// the IPv6 set are managed apart, so each keeps its own.
struct ManageForm {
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
  ManageRow manage_error_at = ManageRow::None;  // None: under the service card
  bool reveal_error = false;  // a new refusal: the next frame scrolls its message into view when needed
};

struct ServerView {
  ServerView();
  ServerView(ServerView&&) noexcept;
  ServerView& operator=(ServerView&&) noexcept;
  ~ServerView();

  std::optional<RotationInfo> rotation_info;
  std::string system_text;
  DeployForm form;
  std::string form_error;
  ManageForm manage_forms[2];  // by AddressKind
  ManageForm& manage(AddressKind kind) { return manage_forms[static_cast<std::size_t>(kind) & 1]; }
  std::string log_filter;
  uint32_t log_lines = 500;
  std::map<AddressKind, FetchedLogs> fetched_logs;
  std::string test_count = "100";
  TestFilter test_filter = TestFilter::All;
  // What the Proxyler tab keeps between frames; behind a pointer so that this header, which the whole
  // window reads, stays as it is when that changes.
  std::unique_ptr<ProxiesTabState> proxies;
  // Set by a tab that has work left for the next frame; the page asks the window for one at once.
  bool frame_wanted = false;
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

// A proxy test starts over `list_text`, the list of `kind` as the Proxyler tab shows it: its rows are shown
// while that list is.
void proxy_test_started(ServerView& view, AddressKind kind, std::string list_text);

AddressKind installation_kind(const Installation& inst);
// The first installation of that kind in the view's last status; none when no status was read.
const Installation* find_installation(const ServerView& view, AddressKind kind);
// The host with every '.' and ':' turned into '-', for suggested file names.
std::string file_name_host(std::string_view host);

// The server dialog's state: a whole copy of the record being edited.
struct ServerForm {
  Server server;
  std::string error;
  bool is_new = false;
  bool show_password = false;
  // The SSH port field's text once the user has edited it. It stays as typed: a text that is not a port
  // (70000, empty, letters) keeps the field and stops the save, rather than leaving a port the user no
  // longer sees (typing 70000 passes through 7000).
  std::optional<std::string> port_text;
};

}  // namespace qj
