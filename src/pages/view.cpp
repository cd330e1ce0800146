#include "pages/view.hpp"

namespace qj {

ServerView server_view_new(const Server& server) {
  ServerView view;
  view.form = server.last_form ? *server.last_form : default_deploy_form();
  view.shown_kind = server.kind.value_or(AddressKind::Ipv6);
  return view;
}

}  // namespace qj
