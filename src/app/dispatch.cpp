// handle_action: the one place where the window starts jobs and proxy tests, writes text files, queues
// clipboard text, opens dialogs and confirmations and switches tabs.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fmt/format.h>
#include <mutex>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "ui/text.hpp"

namespace qj {

namespace {

// Starts one job titled "{operation} — {server label}" and makes the console follow it.
template <class Request>
void start_titled_job(App& app, const Server& server, std::string_view op_title, const OperationFn<Request>& op,
                      Request request) {
  // An empty OperationFn starts nothing, and the console keeps following whatever job it showed
  // before.
  if (!op) return;
  std::string title = fmt::format("{} — {}", op_title, server_label(server));
  // start_job returns the new job's id; storing it in console_job makes the console follow this
  // job while it is in the job table.
  const uint64_t id = start_job(app.ops, server.id, std::move(title), op, std::move(request));
  app.console_job = id;
}

void save_text_file(App& app, const action::SaveTextFile& a) {
  // Without a save_dialog hook, or when the dialog returns no path, the function returns with no
  // file written and no notice.
  if (!app.hooks.save_dialog) return;
  auto path = app.hooks.save_dialog(a.file_name, true);
  if (!path) return;
  std::string error;
  // The content is converted to CRLF line ends first. Success and failure each push a notice, and
  // a failure carries the text write_text_file put in `error`.
  if (write_text_file(*path, to_crlf(a.content), error)) push_notice(app, fmt::format("Kaydedildi: {}", *path), true);
  else push_notice(app, fmt::format("Kaydedilemedi: {}", error), false);
}

}  // namespace

void handle_action(App& app, uint64_t server_id, UiAction ui_action) {
  // An action for a server id not in the store is dropped without a notice.
  Server* found = find_server(app.store, server_id);
  if (!found) return;
  const Server& server = *found;
  const Operations& ops = app.operations;

  // Each UiAction alternative is picked at compile time by its own branch; a type with no branch
  // does nothing.
  std::visit(
      [&](auto&& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::TestConnection>) {
          start_titled_job(app, server, "Bağlantı testi", ops.server_info, connect_params(server));
        } else if constexpr (std::is_same_v<A, action::RefreshStatus>) {
          start_titled_job(app, server, "Durum", ops.read_status, connect_params(server));
        } else if constexpr (std::is_same_v<A, action::IpScan>) {
          start_titled_job(app, server, "IP tarama", ops.ip_scan, connect_params(server));
        } else if constexpr (std::is_same_v<A, action::Deploy>) {
          auto it = app.views.find(server_id);
          // Deploy needs the server's view for its form and a validate_form hook; without either
          // it returns silently.
          if (it == app.views.end() || !ops.validate_form) return;
          ServerView& view = it->second;
          auto spec = ops.validate_form(view.form);
          // A failed validation leaves the message on the view and starts no job; a valid form
          // clears any earlier message.
          if (!spec) {
            view.form_error = spec.error();
            return;
          }
          view.form_error.clear();
          DeployForm kept = view.form;
          kept.auth_pass.clear();  // the proxy password is never written to the data file
          // Looked up again for a non-const pointer, since `server` is a const reference.
          Server* stored = find_server(app.store, server_id);
          stored->last_form = std::move(kept);
          save_and_report(app);
          // save_and_report may push notices but never touches the server list, so `stored` is still valid.
          const std::string title = fmt::format("{} kurulum", kind_word(spec->ipv4_mode ? AddressKind::Ipv4 : AddressKind::Ipv6));
          // The title is the kind word followed by "kurulum", with the kind chosen from the
          // validated spec's ipv4_mode.
          start_titled_job(app, *stored, title, ops.deploy,
                           DeployRequest{connect_params(*stored), *spec, view.form.disable_firewall, view.form.selftest});
        } else if constexpr (std::is_same_v<A, action::Service>) {
          // Without a label hook the label is empty, so the title starts with " (" followed by the
          // kind word.
          const std::string label = ops.service_action_label ? ops.service_action_label(a.code) : std::string();
          start_titled_job(app, server, fmt::format("{} ({})", label, kind_word(a.kind)), ops.service_action,
                           ServiceRequest{connect_params(server), static_cast<ServiceAction>(a.code), a.line_count, a.kind});
        } else if constexpr (std::is_same_v<A, action::Manage>) {
          const std::string label = ops.manage_request_label ? ops.manage_request_label(a.request) : std::string();
          start_titled_job(app, server, fmt::format("{} ({})", label, kind_word(a.kind)), ops.manage,
                           ManageOpRequest{connect_params(server), a.request, a.kind});
        } else if constexpr (std::is_same_v<A, action::RunCommand>) {
          start_titled_job(app, server, "Komut", ops.run_command, CommandRequest{connect_params(server), a.command});
        } else if constexpr (std::is_same_v<A, action::StartProxyTest>) {
          auto it = app.views.find(server_id);
          // A proxy test starts only with a view, a check_all hook and a CheckState that is not
          // running. The running flag is read under the state's mutex, which is released before
          // the run is set up.
          if (it == app.views.end() || !ops.check_all) return;
          std::shared_ptr<CheckState> state = it->second.checker;
          {
            std::lock_guard lock(state->mutex);
            if (state->running) return;
          }
          const AddressKind kind = a.ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6;
          const SavedList* tested = find_saved_list(server, kind);
          // The view is told the test started, with the saved list text for the chosen address
          // kind, or empty text when there is none.
          proxy_test_started(it->second, kind, tested ? tested->text : std::string());
          ProxyTestRun run{std::move(a.lines),
                           state,
                           app.store.settings.check_concurrency,
                           app.store.settings.check_timeout,
                           a.ipv4,
                           a.socks5,
                           app.ops.repaint};
          // check_all's coroutine runs detached on the executor, so handle_action returns at once.
          // Progress goes through the CheckState shared with the view.
          asio::co_spawn(app.ops.executor, ops.check_all(std::move(run)), asio::detached);
        } else if constexpr (std::is_same_v<A, action::StopProxyTest>) {
          auto it = app.views.find(server_id);
          if (it == app.views.end()) return;
          std::lock_guard lock(it->second.checker->mutex);
          // Stopping only sets a flag under the state's mutex; the running test has to notice it.
          it->second.checker->stop_requested = true;
        } else if constexpr (std::is_same_v<A, action::SaveTextFile>) {
          save_text_file(app, a);
        } else if constexpr (std::is_same_v<A, action::CopyText>) {
          // The text is only queued here, yet the notice already reports it as copied.
          app.pending_copy = std::move(a.text);
          push_notice(app, fmt::format("{} panoya kopyalandı", a.label), true);
        } else if constexpr (std::is_same_v<A, action::EditServer>) {
          app.server_dialog = ServerForm{.server = server, .error = {}, .is_new = false, .show_password = false, .port_text = {}};
        } else if constexpr (std::is_same_v<A, action::AskRemoveServer>) {
          // Removal and uninstall only record a pending confirmation; resolve_confirm acts on it
          // once the user answers.
          app.confirm = PendingConfirm{ConfirmKind::ConfirmRemoveServer, server_id, AddressKind::Ipv6};
        } else if constexpr (std::is_same_v<A, action::AskUninstall>) {
          app.confirm = PendingConfirm{ConfirmKind::ConfirmUninstall, server_id, a.kind};
        } else if constexpr (std::is_same_v<A, action::SelectTab>) {
          app.tab = a.tab;
        }
      },
      ui_action);
}

}  // namespace qj
