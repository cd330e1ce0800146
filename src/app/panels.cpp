/*
 * Builds, every frame, the bodies of the left server list and the central panel from App's state.
 * server_panel copies which servers have a running job while holding the jobs mutex, then draws
 * the list without it. central_panel asks once for each server view's status, draws the selected
 * server's page, then passes the requests the page gathered to handle_action, except Deploy, which
 * only opens a confirmation.
 */
#include "app/panels.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "pages/pages.hpp"
#include "ui/widgets.hpp"

namespace qj {

void server_panel(App& app) {
  std::vector<uint64_t> running;
  {
    std::lock_guard lock(app.ops.jobs->mu);
    for (const Job& job : app.ops.jobs->jobs)
      if (job.status.is_running()) running.push_back(job.server_id);
  }
  const ServerListOutcome out = server_list_panel(app.store.servers, app.views, app.selected, running, app.server_search);
  if (out.add) open_add_dialog(app);
  if (out.clicked) app.selected = *out.clicked;
}

void central_panel(App& app) {
  app.page_body_top.reset();
  if (app.banner) coloured_text(*app.banner, kError);
  const Server* server = app.selected ? find_server(app.store, *app.selected) : nullptr;
  if (!server) {
    const std::string folder = app.hooks.data_dir ? app.hooks.data_dir() : std::string();
    if (welcome_page(folder)) open_add_dialog(app);
    return;
  }
  const uint64_t id = server->id;
  ServerView& view = view_for(app, *server);
  // Only the first visit asks for status, and only when no job runs for this server. handle_action
  // may change the store, so the server pointer is looked up again by id and the page is skipped
  // if the server is gone.
  if (!view.status_requested && !job_running(*app.ops.jobs, id)) {
    view.status_requested = true;
    handle_action(app, id, action::RefreshStatus{});
    server = find_server(app.store, id);
    if (!server) return;
  }
  const bool busy = job_running(*app.ops.jobs, id);
  Pending pending;
  app.page_body_top = server_page(*server, view, app.tab, busy, pending);
  if (view.frame_wanted) {
    view.frame_wanted = false;
    request_frame_after(app, std::chrono::milliseconds(0));
  }

  for (UiAction& a : pending) {
    if (std::holds_alternative<action::Deploy>(a)) {
      app.confirm = PendingConfirm{ConfirmKind::ConfirmDeploy, id, AddressKind::Ipv6};
      continue;
    }
    handle_action(app, id, std::move(a));
  }
}

}  // namespace qj
