#pragma once
// App: the whole state of the desktop window, owned by the window thread. Jobs never touch it; they report
// through the job table, the JobUpdate channel and the repaint notifier. Everything here that is not
// drawing is a plain function, so the tests drive it without a window.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/operations.hpp"
#include "pages/pages.hpp"
#include "pages/view.hpp"
#include "remote/job.hpp"
#include "store/records.hpp"
#include "pages/actions.hpp"

namespace qj {

using SteadyTime = std::chrono::steady_clock::time_point;

class StoreSaver;  // app/saver.hpp

struct Notice {
  std::string text;
  bool ok = false;  // green when true, red otherwise
  SteadyTime created{};
};

enum class ConfirmKind : uint8_t { ConfirmRemoveServer = 0, ConfirmUninstall = 1, ConfirmDeploy = 2 };

struct PendingConfirm {
  ConfirmKind kind = ConfirmKind::ConfirmRemoveServer;
  uint64_t server_id = 0;
  AddressKind install_kind = AddressKind::Ipv6;  // ConfirmUninstall only
};

// What the window asks of the desktop. Start-up puts the real ones in; tests put stand-ins.
struct DesktopHooks {
  // The native save dialog: suggested name, and whether to offer the "Metin dosyası" (*.txt) filter.
  // None when the user cancelled.
  std::function<std::optional<std::string>(const std::string& suggested, bool text_filter)> save_dialog;
  // The native open dialog (no title, no filter), for the server dialog's key file. None when cancelled.
  std::function<std::optional<std::string>()> open_dialog;
  // Hands text to the system clipboard.
  std::function<void(const std::string&)> set_clipboard;
  // Writes the whole Store to the data file.
  std::function<std::expected<void, std::string>(const Store&)> save_store;
  // The data folder, as shown to the user.
  std::function<std::string()> data_dir;
};

struct App {
  OpsContext ops;
  std::optional<uint64_t> selected;
  std::optional<uint64_t> console_job;
  UpdateReceiver updates;
  Store store;
  std::vector<Notice> notices;  // oldest first
  std::string server_search;
  std::optional<ServerForm> server_dialog;
  std::optional<std::string> banner;
  std::optional<std::string> pending_copy;
  std::optional<PendingConfirm> confirm;
  std::map<uint64_t, ServerView> views;
  bool settings_open = false;
  bool console_minimized = false;
  ServerTab tab = ServerTab::General;

  Operations operations;
  DesktopHooks hooks;
  // When set, save_and_report hands the data file write to this writer thread (see
  // start_background_saves); otherwise it writes at once.
  std::shared_ptr<StoreSaver> saver;

  // Sizes the user dragged: the server list's width and the console's height.
  float left_width = 270.0f;
  float console_height = 250.0f;
  // Where this frame's server page starts its tab body (screen y), none without a server page: the
  // notices stand below the page's header and tab bar, so that those stay in reach while one shows.
  std::optional<float> page_body_top;
  // The notices' area of the last frame (x0, y0, x1, y1; empty when none showed). A click there belongs
  // to the notices: it must not dismiss a modal window either.
  float notices_area[4] = {0, 0, 0, 0};
  // The earliest frame any part of this frame asked for; the loop waits for events until then.
  std::optional<SteadyTime> next_frame;
  // Wall time of the last frame's two halves: building it (draw_frame and ImGui's layout) and handing it
  // to the back end (rasterising and presenting). For the benchmarks.
  double last_build_ms = 0.0;
  double last_build_cpu_ms = 0.0;  // the window thread's own CPU time for building
  double last_render_ms = 0.0;
};

// The App of a Store that is already loaded (banner: the load error, if any): the update channel, the
// empty job table and `repaint` assembled into `ops`; the first server selected.
App make_app(asio::any_io_executor executor, std::function<void()> repaint, Store store,
             std::optional<std::string> banner, Operations operations, DesktopHooks hooks);

// The empty Store the window starts with when the data file cannot be read.
Store empty_store();

// The page state of a server, created on first use.
ServerView& view_for(App& app, const Server& server);
Server* find_server(Store& store, uint64_t id);
const Server* find_server(const Store& store, uint64_t id);

// True when the table holds a Running job of that server (one short lock).
bool job_running(JobTable& jobs, uint64_t server_id);

// Saves the Store; a failure becomes the error notice "Kaydedilemedi: {}". With a background writer the
// Store is copied and written on its thread, and a failure becomes that notice in a later frame
// (report_background_saves); without one the hook runs at once and the notice is pushed here.
void save_and_report(App& app);

// Starts the background writer; its failures wake the window through the repaint notifier.
void start_background_saves(App& app);
// Pushes one error notice per failed background write since the last call. Runs at the start of
// apply_job_updates, so every frame picks them up.
void report_background_saves(App& app);
// Waits until every save handed over so far is written, and gives the error texts of the failures not
// yet reported (as notices too). For the window's close, when no frame may follow to show them.
std::vector<std::string> finish_background_saves(App& app);

void push_notice(App& app, std::string text, bool ok);
// Removes the notices 6 whole seconds old or older; a clock that reads before `created` keeps them.
void expire_notices(std::vector<Notice>& notices, SteadyTime now);

// Asks for a frame no later than `delay` from now.
void request_frame_after(App& app, std::chrono::milliseconds delay);

// ---- the non-drawing steps of a frame, in frame order ----

// Step 1: applies every waiting JobUpdate; one save_and_report when a stored field changed.
void apply_job_updates(App& app);
// Step 2: one notice per newly finished job, in table order.
void announce_finished_jobs(App& app);
// Step 3: pending text to the clipboard.
void flush_clipboard(App& app);
// Step 4: 500 ms while a job runs, and never later than 60 s.
void schedule_repaints(App& app);

// Step 6: the input checks, storing, selection and the save-and-test connection test.
void handle_server_dialog(App& app, DialogRequests requests);

// Step 7: the texts of the confirmation window.
ConfirmTexts confirm_texts(const App& app, const PendingConfirm& confirm);
// The user's answer to the pending confirmation.
void resolve_confirm(App& app, bool confirmed);

// "+ İlk sunucumu ekle" and "+ Ekle": a fresh id and an add dialog with new_server of it.
void open_add_dialog(App& app);

// Running jobs of all servers (one short lock), for the top bar.
std::size_t running_job_count(JobTable& jobs);

// The dispatcher: carries out one action for a server.
void handle_action(App& app, uint64_t server_id, UiAction action);

}  // namespace qj
