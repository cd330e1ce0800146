/*
 * Keeps the window's non-drawing logic over App. It builds App from a loaded Store, finds servers
 * and their lazily created views, and runs the per-frame steps: draining job updates, turning
 * finished jobs into notices, handing text to the clipboard and scheduling the next frame. Every
 * stored change goes through save_and_report, which either calls the save_store hook at once or
 * hands a copy to the StoreSaver, whose failures become notices in a later frame. The server
 * dialog and confirmations edit the store or pass the choice to handle_action. The job table is
 * shared with job threads and read only under its mutex.
 */
#include "app/app.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "app/saver.hpp"
#include "pages/pages.hpp"
#include "pages/view.hpp"
#include "text/space.hpp"

namespace qj {

Store empty_store() {
  Store store;
  store.settings.check_concurrency = 50;
  store.settings.check_timeout = 10;
  store.settings.dark = false;
  store.next_id = 1;
  return store;
}

App make_app(asio::any_io_executor executor, std::function<void()> repaint, Store store,
             std::optional<std::string> banner, Operations operations, DesktopHooks hooks) {
  // The receiving end of the update channel goes into app.updates, which apply_job_updates drains
  // each frame.
  auto [ops, receiver] = make_ops_context(std::move(executor), std::move(repaint));
  App app;
  app.ops = std::move(ops);
  app.updates = std::move(receiver);
  app.store = std::move(store);
  app.banner = std::move(banner);
  // An empty store leaves nothing selected.
  if (!app.store.servers.empty()) app.selected = app.store.servers.front().id;
  app.operations = std::move(operations);
  app.hooks = std::move(hooks);
  return app;
}

// The pointer points into store.servers and no longer holds once that vector grows or shrinks.
Server* find_server(Store& store, uint64_t id) {
  for (auto& s : store.servers)
    if (s.id == id) return &s;
  return nullptr;
}

const Server* find_server(const Store& store, uint64_t id) {
  for (const auto& s : store.servers)
    if (s.id == id) return &s;
  return nullptr;
}

ServerView& view_for(App& app, const Server& server) {
  auto it = app.views.find(server.id);
  // The view is built from the server the first time; erasing it elsewhere forces a fresh one on
  // the next use.
  if (it == app.views.end()) it = app.views.emplace(server.id, server_view_new(server)).first;
  return it->second;
}

bool job_running(JobTable& jobs, uint64_t server_id) {
  std::lock_guard lock(jobs.mu);
  return std::ranges::any_of(jobs.jobs,
                             [&](const Job& j) { return j.server_id == server_id && j.status.is_running(); });
}

std::size_t running_job_count(JobTable& jobs) {
  std::lock_guard lock(jobs.mu);
  return static_cast<std::size_t>(std::ranges::count_if(jobs.jobs, [](const Job& j) { return j.status.is_running(); }));
}

void push_notice(App& app, std::string text, bool ok) {
  app.notices.push_back(Notice{std::move(text), ok, std::chrono::steady_clock::now()});
}

void expire_notices(std::vector<Notice>& notices, SteadyTime now) {
  std::erase_if(notices, [&](const Notice& n) {
    // A notice stamped after `now` is kept rather than expired.
    if (now < n.created) return false;
    // The cast truncates, so a notice created at t is kept at t+5.9 s (5 whole seconds) and
    // removed at t+6.0 s.
    return std::chrono::duration_cast<std::chrono::seconds>(now - n.created).count() >= 6;
  });
}

namespace {

void push_save_failure(App& app, std::string_view error) {
  push_notice(app, fmt::format("Kaydedilemedi: {}", error), false);
}

}  // namespace

void save_and_report(App& app) {
  // Without a save_store hook nothing is written and no notice appears.
  if (!app.hooks.save_store) return;
  if (app.saver) {
    // The copy is the only work left on this thread: a 100,000-line list costs a memcpy here instead of
    // the JSON, the sealing and the disk.
    app.saver->submit(app.store, app.hooks.save_store);
    return;
  }
  auto saved = app.hooks.save_store(app.store);
  if (!saved) push_save_failure(app, saved.error());
}

// The saver gets the repaint callback so that a failed write wakes the window.
void start_background_saves(App& app) { app.saver = std::make_shared<StoreSaver>(app.ops.repaint); }

void report_background_saves(App& app) {
  if (!app.saver) return;
  // take_failures hands each failure over once, so the same error is never shown twice.
  for (const std::string& error : app.saver->take_failures()) push_save_failure(app, error);
}

std::vector<std::string> finish_background_saves(App& app) {
  if (!app.saver) return {};
  // Blocks until every submitted save is written, so the failures taken next are final.
  app.saver->finish();
  std::vector<std::string> failures = app.saver->take_failures();
  for (const std::string& error : failures) push_save_failure(app, error);
  return failures;
}

void request_frame_after(App& app, std::chrono::milliseconds delay) {
  const auto at = std::chrono::steady_clock::now() + delay;
  // The earliest request wins. For example, if 500 ms and then 60 s are asked for, next_frame
  // stays at now + 500 ms.
  if (!app.next_frame || at < *app.next_frame) app.next_frame = at;
}

void apply_job_updates(App& app) {
  report_background_saves(app);
  bool stored_change = false;
  for (;;) {
    // try_recv does not block; the loop stops as soon as the channel is empty.
    auto next = app.updates.try_recv();
    if (!next) break;
    JobUpdate& u = *next;
    Server* server = find_server(app.store, u.server_id);
    // An update for a server removed in the meantime is dropped.
    if (!server) continue;
    ServerView& view = view_for(app, *server);
    // Only host keys, lists and installed or removed kinds set stored_change. Status, scan,
    // system, log and rotation data live in the view and are not saved.
    if (u.host_key) {
      server->host_key = *u.host_key;
      stored_change = true;
    }
    if (u.list) {
      set_saved_list(*server, u.list->kind, std::move(u.list->text), u.list->count);
      stored_change = true;
    }
    if (u.installed_kind) {
      server->kind = *u.installed_kind;
      view.shown_kind = *u.installed_kind;
      stored_change = true;
    }
    if (u.removed_kind) {
      remove_saved_list(*server, *u.removed_kind);
      stored_change = true;
    }
    if (u.status) {
      // A status with exactly one installation switches the shown kind to it. With none or
      // several, the user's choice stays.
      if (u.status->installations.size() == 1) view.shown_kind = installation_kind(u.status->installations[0]);
      view.install_status = std::move(*u.status);
    }
    if (u.scan) view.scan = std::move(*u.scan);
    if (u.system) view.system_text = std::move(*u.system);
    if (u.logs) {
      const AddressKind kind = u.logs->kind;
      view.fetched_logs.insert_or_assign(kind, std::move(*u.logs));
    }
    if (u.rotation) view.rotation_info = *u.rotation;
    // A service state only changes an already shown status, setting the running flag of each
    // installation of that kind.
    if (u.service_state && view.install_status) {
      for (auto& inst : view.install_status->installations)
        if (installation_kind(inst) == u.service_state->kind) inst.running = u.service_state->running;
    }
  }
  // One save for the whole batch, however many updates changed stored fields.
  if (stored_change) save_and_report(app);
}

void announce_finished_jobs(App& app) {
  std::vector<std::pair<std::string, bool>> found;
  {
    // The lock is held only while collecting. The notices are pushed after it is released, and
    // `reported` makes each job announce once.
    std::lock_guard lock(app.ops.jobs->mu);
    for (Job& job : app.ops.jobs->jobs) {
      if (job.status.is_running() || job.reported) continue;
      job.reported = true;
      switch (job.status.kind) {
        case JobStatus::Kind::Ok: found.emplace_back(fmt::format("{}: {}", job.title, job.status.text), true); break;
        case JobStatus::Kind::Failed:
          found.emplace_back(fmt::format("{}: {}", job.title, job.status.text), false);
          break;
        // A cancelled job is shown in red without its status text.
        case JobStatus::Kind::Cancelled: found.emplace_back(fmt::format("{}: iptal edildi", job.title), false); break;
        case JobStatus::Kind::Running: break;
      }
    }
  }
  for (auto& [text, ok] : found) push_notice(app, std::move(text), ok);
}

void flush_clipboard(App& app) {
  if (!app.pending_copy) return;
  // The text is taken out and cleared before the hook runs, so it is handed over once and dropped
  // when no clipboard hook exists.
  std::string text = std::move(*app.pending_copy);
  app.pending_copy.reset();
  if (app.hooks.set_clipboard) app.hooks.set_clipboard(text);
}

void schedule_repaints(App& app) {
  bool running = false;
  {
    std::lock_guard lock(app.ops.jobs->mu);
    running = std::ranges::any_of(app.ops.jobs->jobs, [](const Job& j) { return j.status.is_running(); });
  }
  // Frames every 500 ms while any job runs, so progress shows without input. The 60 s request is
  // always made as an upper bound.
  if (running) request_frame_after(app, std::chrono::milliseconds(500));
  request_frame_after(app, std::chrono::seconds(60));
}

namespace {

// The dialog's input rules; the first failing check writes the form's error.
bool check_server_form(ServerForm& form) {
  Server& s = form.server;
  // Trimming rewrites the form itself, so the stored record carries the trimmed host and user.
  s.host = std::string(trim_unicode(s.host));
  s.user = std::string(trim_unicode(s.user));
  if (s.host.empty()) {
    form.error = "Sunucu adresini girin";
    return false;
  }
  if (s.user.empty()) {
    form.error = "Kullanıcı adını girin";
    return false;
  }
  // The key check is textual: the text must contain "PRIVATE KEY" or the PuTTY marker; it is not
  // parsed.
  if (s.method == AuthMethod::Key && s.key.find("PRIVATE KEY") == std::string::npos &&
      s.key.find("PuTTY-User-Key-File") == std::string::npos) {
    form.error = "Geçerli bir özel anahtar girin";
    return false;
  }
  if (s.method == AuthMethod::Password && s.password.empty()) {
    form.error = "Şifreyi girin";
    return false;
  }
  if (form.port_text && !parse_port_field(*form.port_text)) {
    form.error = "SSH portu 0 ile 65535 arasında bir sayı olmalı";
    return false;
  }
  return true;
}

}  // namespace

void handle_server_dialog(App& app, DialogRequests requests) {
  if (!app.server_dialog) return;
  // If the checks fail, the dialog stays open with its error, unless close was requested in the
  // same call.
  if (requests.save) {
    if (check_server_form(*app.server_dialog)) {
      Server record = app.server_dialog->server;
      if (Server* stored = find_server(app.store, record.id)) {
        // A changed host or port drops the server's view, so status gathered for the old address
        // is not shown.
        if (stored->host != record.host || stored->port != record.port) app.views.erase(record.id);
        *stored = record;
      } else {
        app.store.servers.push_back(record);
      }
      save_and_report(app);
      // The record was copied before the dialog is reset, because the dialog owns the edited
      // server.
      app.selected = record.id;
      app.server_dialog.reset();
      if (requests.save_and_test) {
        if (const Server* s = find_server(app.store, record.id)) view_for(app, *s).status_requested = true;
        app.tab = ServerTab::General;
        handle_action(app, record.id, action::TestConnection{});
      }
      return;
    }
  }
  if (requests.close) app.server_dialog.reset();
}

ConfirmTexts confirm_texts(const App& app, const PendingConfirm& confirm) {
  const Server* server = find_server(app.store, confirm.server_id);
  // A server no longer in the store gives an empty label.
  const std::string label = server ? server_label(*server) : std::string();
  switch (confirm.kind) {
    case ConfirmKind::ConfirmRemoveServer:
      return {"Sunucuyu listeden sil",
              fmt::format("\"{}\" bu programdan silinecek. Sunucudaki proxy kurulumuna dokunulmaz.", label),
              "Listeden sil", true};
    case ConfirmKind::ConfirmUninstall: {
      const bool v6 = confirm.install_kind == AddressKind::Ipv6;
      return {fmt::format("{} kurulumunu sil", kind_word(confirm.install_kind)),
              fmt::format("\"{}\" üzerindeki {} proxy kurulumu tamamen kaldırılacak: servis durdurulur, yapılandırma "
                          "ve proxy listesi silinir{}. Bu işlem geri alınamaz.",
                          label, kind_word(confirm.install_kind),
                          v6 ? ", eklenen IPv6 adresleri ağ kartından kaldırılır" : ""),
              "Kurulumu sil", true};
    }
    case ConfirmKind::ConfirmDeploy: {
      ConfirmTexts t{"Kurulumu başlat", "", "Kurulumu başlat", false};
      auto it = app.views.find(confirm.server_id);
      // Without a view or a validator, the deploy confirmation has an empty text.
      if (it == app.views.end() || !app.operations.validate_form) return t;
      const ServerView& view = it->second;
      auto spec = app.operations.validate_form(view.form);
      if (!spec) {
        t.text = spec.error();
        return t;
      }
      if (app.operations.spec_summary)
        for (const auto& [name, value] : app.operations.spec_summary(*spec)) t.text += fmt::format("{}: {}\n", name, value);
      if (view.form.disable_firewall) t.text += "\nSunucudaki güvenlik duvarı (ufw/firewalld/iptables…) kapatılacak.";
      // The spec's ipv4_mode picks which existing installation would be replaced.
      const AddressKind kind = spec->ipv4_mode ? AddressKind::Ipv4 : AddressKind::Ipv6;
      if (view.install_status &&
          std::ranges::any_of(view.install_status->installations,
                              [&](const Installation& i) { return installation_kind(i) == kind; }))
        t.text += fmt::format("\nUyarı: Sunucuda zaten bir {} kurulumu var; yeniden kurulacak ve proxy listesi değişecek.",
                              kind_word(kind));
      return t;
    }
  }
  // Reached only for a kind outside the listed ones.
  return {};
}

void resolve_confirm(App& app, bool confirmed) {
  if (!app.confirm) return;
  // The confirmation is copied and cleared before acting, so the action may open a new one.
  const PendingConfirm c = *app.confirm;
  app.confirm.reset();
  if (!confirmed) return;
  switch (c.kind) {
    case ConfirmKind::ConfirmDeploy: handle_action(app, c.server_id, action::Deploy{}); break;
    case ConfirmKind::ConfirmUninstall:
      handle_action(app, c.server_id,
                    action::Service{static_cast<uint32_t>(ServiceAction::Uninstall), 500, c.install_kind});
      break;
    case ConfirmKind::ConfirmRemoveServer:
      remove_server(app.store.servers, c.server_id);
      app.views.erase(c.server_id);
      // If the removed server was selected, selection moves to the first remaining server, or to
      // none.
      if (app.selected == c.server_id) {
        if (app.store.servers.empty()) app.selected.reset();
        else app.selected = app.store.servers.front().id;
      }
      save_and_report(app);
      break;
  }
}

void open_add_dialog(App& app) {
  // The new server enters the store only when the dialog is saved; cancelling leaves the store
  // unchanged.
  const uint64_t id = allocate_server_id(app.store);
  app.server_dialog = ServerForm{.server = new_server(id), .error = {}, .is_new = true, .show_password = false, .port_text = {}};
}

}  // namespace qj
