#include "pages/view.hpp"

#include <algorithm>

namespace qj {

ServerView server_view_new(const Server& server) {
  ServerView view;
  view.form = server.last_form ? *server.last_form : default_deploy_form();
  view.shown_kind = server.kind.value_or(AddressKind::Ipv6);
  return view;
}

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
