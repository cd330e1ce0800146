/*
 * Creates and queries a server's page state. The special members are defined here, where
 * ProxiesTabState is complete, because the header only declares it and std::unique_ptr needs the
 * full type to destroy it. The other functions derive values from the view or its last install
 * status for the pages.
 */
#include "pages/view.hpp"

#include <algorithm>
#include <utility>

#include "pages/tab_proxies_model.hpp"

namespace qj {

// Every view starts with its own ProxiesTabState, so proxy_test_started can dereference proxies
// without a null check unless the view was moved from.
ServerView::ServerView() : proxies(std::make_unique<ProxiesTabState>()) {}
ServerView::ServerView(ServerView&&) noexcept = default;
ServerView& ServerView::operator=(ServerView&&) noexcept = default;
ServerView::~ServerView() = default;

void proxy_test_started(ServerView& view, AddressKind kind, std::string list_text) {
  view.proxies->test_started(kind, std::move(list_text));
}

ServerView server_view_new(const Server& server) {
  ServerView view;
  view.form = server.last_form ? *server.last_form : default_deploy_form();
  // A server with no recorded kind shows the IPv6 pages.
  view.shown_kind = server.kind.value_or(AddressKind::Ipv6);
  return view;
}

// Any installation without the ipv4 flag counts as IPv6.
AddressKind installation_kind(const Installation& inst) { return inst.ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6; }

const Installation* find_installation(const ServerView& view, AddressKind kind) {
  if (!view.install_status) return nullptr;
  for (const Installation& inst : view.install_status->installations)
    if (installation_kind(inst) == kind) return &inst;
  return nullptr;
}

std::string file_name_host(std::string_view host) {
  std::string out(host);
  std::ranges::replace(out, '.', '-');
  std::ranges::replace(out, ':', '-');
  return out;
}

}  // namespace qj
