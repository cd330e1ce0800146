#pragma once
// UiAction: one request of a page to the dispatcher. Page widgets never start work: a button appends an
// action to the frame's pending list and handle_action carries it out after the page is drawn.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

// The tabs of a server's page, in the order of the tab bar.
enum class ServerTab : uint8_t { General = 0, Setup = 1, Proxies = 2, Management = 3, ConnectionLogs = 4, Terminal = 5 };

namespace action {
struct TestConnection {};
struct RefreshStatus {};
struct IpScan {};
struct Deploy {};  // the form is the server's ServerView form
struct Service {
  uint32_t code = 0;  // a ServiceAction code
  uint32_t line_count = 500;
  AddressKind kind = AddressKind::Ipv6;
};
struct Manage {
  ManageRequest request;
  AddressKind kind = AddressKind::Ipv6;
};
struct RunCommand {
  std::string command;
};
struct StartProxyTest {
  std::vector<std::string> lines;
  bool ipv4 = false;    // use the IPv4-only echo service
  bool socks5 = false;  // else HTTP
};
struct StopProxyTest {};
struct SaveTextFile {
  std::string file_name;  // suggested name
  std::string content;
};
struct CopyText {
  std::string label;  // what was copied, for the notice
  std::string text;
};
struct EditServer {};
struct AskRemoveServer {};
struct AskUninstall {
  AddressKind kind = AddressKind::Ipv6;
};
struct SelectTab {
  ServerTab tab = ServerTab::General;
};
}  // namespace action

// The alternative's index is the kind's number (TestConnection 0 ... SelectTab 14).
using UiAction = std::variant<action::TestConnection, action::RefreshStatus, action::IpScan, action::Deploy,
                              action::Service, action::Manage, action::RunCommand, action::StartProxyTest,
                              action::StopProxyTest, action::SaveTextFile, action::CopyText, action::EditServer,
                              action::AskRemoveServer, action::AskUninstall, action::SelectTab>;

// The requests a page collected while it was drawn, in the order of the presses.
using Pending = std::vector<UiAction>;

}  // namespace qj
