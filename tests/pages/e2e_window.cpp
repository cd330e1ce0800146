// The real window, end to end: the program's window with its real operation table, on a virtual display in
// the sandbox's client namespace, driven through every server operation against the sandbox server the way
// a person would: mouse moves, clicks, typed text and the wheel, fed to ImGui at the start of each frame.
// Widgets are found by their labels through the widget layer's item observer; the checks read the window's
// state (the server record, the page state, the jobs and the console's log), never pixels.
//
// qj_window_e2e SHOTS_FOLDER: exit 0 when every step passed, 1 naming the step that failed, 77 without a
// display or a sandbox. tests/pages/e2e_window.sh starts the display; CTest runs that inside the sandbox.

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/console.hpp"
#include "app/operations.hpp"
#include "app/runtime.hpp"
#include "app/saver.hpp"
#include "app/window.hpp"
#include "pages/lines.hpp"
#include "pages/view.hpp"
#include "sandbox/sandbox.hpp"
#include "store/datafile.hpp"
#include "ui/widgets.hpp"

namespace {

namespace sbx = qj::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kServerName = "e2e-sunucu";
constexpr int kProxyCount = 20;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---- what the widget layer reports ----

struct Seen {
  std::string label;
  ImVec2 min, max, clip_min, clip_max;
  bool enabled = true;

  ImVec2 centre() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
  bool centre_visible() const {
    const ImVec2 c = centre();
    return max.x > min.x && max.y > min.y && c.x > clip_min.x + 1 && c.x < clip_max.x - 1 && c.y > clip_min.y + 1 &&
           c.y < clip_max.y - 1;
  }
};

std::vector<Seen> g_building;  // the frame being built
std::vector<Seen> g_last;      // the last finished frame
std::vector<Seen> g_previous;  // the one before it

void on_item(const qj::SeenItem& item) {
  g_building.push_back(Seen{std::string(item.label), ImVec2(item.min_x, item.min_y), ImVec2(item.max_x, item.max_y),
                            ImVec2(item.clip_min_x, item.clip_min_y), ImVec2(item.clip_max_x, item.clip_max_y),
                            item.enabled});
}

// The last widget of that label in a frame: a modal window is drawn after the page under it, so its
// buttons win over the page's buttons of the same label.
const Seen* find_seen(const std::vector<Seen>& frame, const std::string& label) {
  for (auto it = frame.rbegin(); it != frame.rend(); ++it)
    if (it->label == label) return &*it;
  return nullptr;
}

// ---- the synthetic input, applied at the start of every ImGui frame ----

// The GLFW back end fills the mouse from the real pointer when a frame starts; this runs right after it
// (ImGui's NewFramePre hook), so the driver's input is what the frame sees.
struct Input {
  ImVec2 mouse{-FLT_MAX, -FLT_MAX};
  bool down = false;
  float wheel = 0.0f;
  std::string chars;
  bool ctrl = false;
  int key = -1;  // a key held during the next frame
};
Input g_input;

void apply_input(ImGuiContext*, ImGuiContextHook*) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = g_input.mouse;
  for (bool& d : io.MouseDown) d = false;
  io.MouseDown[0] = g_input.down;
  io.MouseWheel += g_input.wheel;
  g_input.wheel = 0.0f;
  if (!g_input.chars.empty()) io.AddInputCharactersUTF8(g_input.chars.c_str());
  g_input.chars.clear();
  io.KeyCtrl = g_input.ctrl;
  for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) io.KeysDown[k] = k == g_input.key;
}

// ---- reading the window's state ----

// A copy of what the checks read of a job (a Job itself holds its cancel signal and is not copied).
struct JobSeen {
  uint64_t id = 0;
  std::string title;
  qj::JobStatus status;
  std::string log;
};

std::optional<JobSeen> newest_job(qj::App& app, const std::string& title_start, uint64_t after_id) {
  std::lock_guard lock(app.ops.jobs->mu);
  for (auto it = app.ops.jobs->jobs.rbegin(); it != app.ops.jobs->jobs.rend(); ++it)
    if (it->id > after_id && it->title.starts_with(title_start)) return JobSeen{it->id, it->title, it->status, it->log};
  return std::nullopt;
}

uint64_t last_job_id(qj::App& app) {
  std::lock_guard lock(app.ops.jobs->mu);
  return app.ops.jobs->jobs.empty() ? 0 : app.ops.jobs->jobs.back().id;
}

std::string console_log(qj::App& app) {
  auto snap = qj::console_snapshot(*app.ops.jobs, app.console_job, app.selected);
  return snap ? snap->log : std::string();
}

const qj::Server* our_server(qj::App& app) {
  for (const qj::Server& s : app.store.servers)
    if (s.name == kServerName) return &s;
  return nullptr;
}

qj::ServerView* our_view(qj::App& app) {
  const qj::Server* s = our_server(app);
  if (!s) return nullptr;
  auto it = app.views.find(s->id);
  return it == app.views.end() ? nullptr : &it->second;
}

const qj::Installation* our_installation(qj::App& app) {
  qj::ServerView* view = our_view(app);
  return view ? qj::find_installation(*view, qj::AddressKind::Ipv6) : nullptr;
}

// The sandbox's routed prefix as typed into the form ("2001:db8:100"), and how its addresses start.
std::string prefix_text(const sbx::Sandbox& sb) {
  std::string p = sb.ipv6_prefix_addr;
  while (p.ends_with(':')) p.pop_back();
  return p;
}
std::string prefix_start(const sbx::Sandbox& sb) { return prefix_text(sb) + ":"; }

std::string tail(const std::string& text, std::size_t bytes = 1500) {
  return text.size() <= bytes ? text : "…" + text.substr(text.size() - bytes);
}

// One notch of the wheel towards a widget outside its window's view, with the pointer over the window's
// own left margin, clear of any inner scrolling list.
void scroll_towards(const Seen& item) {
  g_input.mouse = ImVec2(item.clip_min.x + 4.0f, (item.clip_min.y + item.clip_max.y) * 0.5f);
  g_input.wheel = item.centre().y > item.clip_max.y ? -1.0f : 1.0f;
}

// ---- the driver: a queue of small operations, each done over one or more frames ----

// What an operation says after a frame: not yet, done, or failed with a message.
struct Outcome {
  enum Kind { Wait, Done, Fail } kind = Wait;
  std::string message;
  static Outcome wait() { return {}; }
  static Outcome done() { return {Done, {}}; }
  static Outcome fail(std::string m) { return {Fail, std::move(m)}; }
};

struct Op {
  std::string step;  // the user-level step it belongs to, for the failure message
  std::string what;  // what it does or waits for
  seconds timeout{20};
  std::function<Outcome(qj::App&, int frame)> run;  // `frame` counts from 0 within the operation
};

class Driver {
 public:
  explicit Driver(std::string shots) : shots_(std::move(shots)) {}

  void step(std::string name) { step_ = std::move(name); }

  // Moves to the widget's centre, presses and releases the left button over four frames. Waits until the
  // widget has been drawn at the same place in two frames and is enabled, scrolling it into view with the
  // wheel when it lies outside its window.
  void click(const std::string& label) {
    add("click \"" + label + "\"", seconds(30), [this, label](qj::App&, int) -> Outcome {
      if (phase_ == 0) {
        const Seen* now = find_seen(g_last, label);
        const Seen* before = find_seen(g_previous, label);
        if (!now || !before) return Outcome::wait();
        if (!now->centre_visible()) {
          scroll_towards(*now);
          return Outcome::wait();
        }
        const bool stable =
            std::fabs(now->min.x - before->min.x) < 0.5f && std::fabs(now->min.y - before->min.y) < 0.5f;
        if (!stable || !now->enabled) return Outcome::wait();
        g_input.mouse = now->centre();
        if (trace_) std::printf("    click \"%s\" at %.0f,%.0f\n", label.c_str(), now->centre().x, now->centre().y);
        phase_ = 1;
        return Outcome::wait();
      }
      if (phase_ == 1) {
        g_input.down = true;
        phase_ = 2;
        return Outcome::wait();
      }
      if (phase_ == 2) {
        // The release needs a frame of its own with the pointer still over the widget.
        g_input.down = false;
        phase_ = 3;
        return Outcome::wait();
      }
      return Outcome::done();
    });
  }

  // Scrolls the widget's window with the wheel until the widget's centre is in view.
  void reveal(const std::string& label) {
    add("bring \"" + label + "\" into view", seconds(30), [label](qj::App&, int) -> Outcome {
      const Seen* now = find_seen(g_last, label);
      if (!now) return Outcome::wait();
      if (now->centre_visible()) return Outcome::done();
      scroll_towards(*now);
      return Outcome::wait();
    });
  }

  // Scrolls the page under the tab bar back to its top.
  void scroll_top() {
    add("scroll the page to its top", seconds(10), [](qj::App&, int frame) -> Outcome {
      const Seen* tab = find_seen(g_last, "Genel");
      if (!tab) return Outcome::wait();
      if (frame < 3) {
        g_input.mouse = ImVec2(tab->min.x + 4.0f, tab->max.y + 40.0f);
        g_input.wheel = 30.0f;
        return Outcome::wait();
      }
      return Outcome::done();
    });
  }

  // Text as typed into the focused field.
  void type(const std::string& text) {
    add("type text", seconds(5), [text](qj::App&, int frame) -> Outcome {
      if (frame == 0) {
        g_input.chars = text;
        return Outcome::wait();
      }
      return Outcome::done();
    });
  }

  // Ctrl+A in the focused field: what is typed next replaces its text.
  void select_all() {
    add("Ctrl+A", seconds(5), [](qj::App&, int frame) -> Outcome {
      if (frame == 0) {
        g_input.ctrl = true;
        g_input.key = GLFW_KEY_A;  // the GLFW back end's key map: GLFW key codes index KeysDown
        return Outcome::wait();
      }
      g_input.ctrl = false;
      g_input.key = -1;
      return Outcome::done();
    });
  }

  void click_and_type(const std::string& field, const std::string& text, bool replace = false) {
    click(field);
    if (replace) select_all();
    type(text);
  }

  void wait_for(std::string what, std::function<bool(qj::App&)> condition, seconds timeout = seconds(30)) {
    add(std::move(what), timeout, [condition = std::move(condition)](qj::App& app, int) {
      return condition(app) ? Outcome::done() : Outcome::wait();
    });
  }

  // A check of the state right now: empty when it holds, else what is wrong.
  void check(std::string what, std::function<std::string(qj::App&)> verdict) {
    add(std::move(what), seconds(5), [verdict = std::move(verdict)](qj::App& app, int) {
      std::string wrong = verdict(app);
      return wrong.empty() ? Outcome::done() : Outcome::fail(std::move(wrong));
    });
  }

  // Remembers the newest job, so that `wait_job` looks only at jobs started after this point.
  void mark_jobs() {
    add("note the newest job", seconds(5), [this](qj::App& app, int) {
      mark_ = last_job_id(app);
      return Outcome::done();
    });
  }

  // Waits for the newest job since the mark whose title starts with `title_start` to end; it must succeed.
  // The job's updates reach the page at the start of the frame after its end is seen.
  void wait_job(const std::string& title_start, seconds timeout,
                std::function<std::string(const JobSeen&)> verdict = {}) {
    add("job \"" + title_start + "\" ends", timeout, [this, title_start, verdict](qj::App& app, int) -> Outcome {
      std::optional<JobSeen> job = newest_job(app, title_start, mark_);
      if (!job || job->status.is_running()) return Outcome::wait();
      if (phase_ == 0) {
        phase_ = 1;
        return Outcome::wait();
      }
      if (job->status.kind != qj::JobStatus::Kind::Ok)
        return Outcome::fail(fmt::format("job \"{}\" ended without success: {}\n--- its log:\n{}", job->title,
                                         job->status.text, tail(job->log)));
      if (verdict) {
        std::string wrong = verdict(*job);
        if (!wrong.empty())
          return Outcome::fail(fmt::format("job \"{}\": {}\n--- its log:\n{}", job->title, wrong, tail(job->log)));
      }
      return Outcome::done();
    });
  }

  // A screenshot of the whole display, with the pointer moved off the window first.
  void shot(const std::string& name) {
    add("screenshot " + name, seconds(30), [this, name](qj::App&, int frame) -> Outcome {
      if (frame == 0) {
        g_input.mouse = ImVec2(-FLT_MAX, -FLT_MAX);
        return Outcome::wait();
      }
      if (frame < 4) return Outcome::wait();  // the frames after the move are presented first
      const std::string path = shots_ + "/" + name + ".png";
      auto r = sbx::run_command({"import", "-window", "root", path}, {}, seconds(20));
      if (r.exit_code != 0) return Outcome::fail("import failed: " + r.err);
      return Outcome::done();
    });
  }

  // Called after every presented frame; true ends the window.
  bool after_frame(qj::App& app) {
    g_previous = std::move(g_last);
    g_last = std::move(g_building);
    g_building.clear();
    // Frames keep coming while the driver works, whatever the window itself would wait for.
    qj::request_frame_after(app, milliseconds(15));
    while (!ops_.empty()) {
      Op& op = ops_.front();
      if (frame_ == 0) started_ = Clock::now();
      const Outcome out = op.run(app, frame_++);
      if (out.kind == Outcome::Wait) {
        if (Clock::now() - started_ > op.timeout) {
          failure_ = fmt::format("step \"{}\" failed: timed out after {} s waiting for: {}", op.step,
                                 op.timeout.count(), op.what);
          return true;
        }
        return false;
      }
      if (out.kind == Outcome::Fail) {
        failure_ = fmt::format("step \"{}\" failed at \"{}\": {}", op.step, op.what, out.message);
        return true;
      }
      if (trace_) std::printf("    done after %d frames: %s\n", frame_, op.what.c_str());
      if (op.step != reported_) {
        std::printf("[%5.1f s] %s\n", std::chrono::duration<double>(Clock::now() - begun_).count(), op.step.c_str());
        std::fflush(stdout);
        reported_ = op.step;
      }
      ops_.pop_front();
      frame_ = 0;
      phase_ = 0;
    }
    return true;
  }

  const std::string& failure() const { return failure_; }
  bool finished() const { return ops_.empty(); }

 private:
  void add(std::string what, seconds timeout, std::function<Outcome(qj::App&, int)> run) {
    ops_.push_back(Op{step_, std::move(what), timeout, std::move(run)});
  }

  std::string shots_;
  std::string step_;
  std::string reported_;
  std::string failure_;
  std::deque<Op> ops_;
  int frame_ = 0;
  int phase_ = 0;
  uint64_t mark_ = 0;
  Clock::time_point started_{};
  Clock::time_point begun_ = Clock::now();
  bool trace_ = std::getenv("QJ_E2E_TRACE") != nullptr;  // every operation and click on standard output
};

// ---- the scenario ----

// Leaves the sandbox server without any proxy set, crontab or firewall rule of an earlier run.
std::string clean_server(const sbx::Sandbox& sb) {
  auto r = sbx::server(sb,
                       "for d in /root/3proxy /root/3proxy-ipv4; do [ -f $d/3proxy.pid ] && kill $(cat $d/3proxy.pid); "
                       "done; pkill -x 3proxy; rm -rf /root/3proxy /root/3proxy-ipv4 /root/.qj-bin /root/.qj-crontab "
                       "/root/ip.list*; crontab -r 2>/dev/null; iptables -F INPUT; true");
  return r.exit_code == 0 ? std::string() : r.err;
}

void add_server(Driver& d, const sbx::Sandbox& sb) {
  d.step("1. add the server through the dialog");
  d.wait_for("the empty server list", [](qj::App& app) { return app.store.servers.empty(); });
  d.click("+ Ekle");
  d.wait_for("the server dialog", [](qj::App& app) { return app.server_dialog.has_value(); });
  d.click_and_type("##ad", kServerName);
  d.click_and_type("##adres", sb.host);
  d.click_and_type("##port", std::to_string(sb.port), true);
  d.click_and_type("##kullanici", sb.user, true);
  d.click("Şifre");
  d.click_and_type("##sifre", sb.password);
  d.check("the form holds what was typed", [&sb](qj::App& app) -> std::string {
    if (!app.server_dialog) return "the dialog closed";
    const qj::Server& s = app.server_dialog->server;
    if (s.name != kServerName || s.host != sb.host || s.port != sb.port || s.user != sb.user ||
        s.method != qj::AuthMethod::Password || s.password != sb.password)
      return fmt::format("form: name={} host={} port={} user={} password of {} characters", s.name, s.host, s.port,
                         s.user, s.password.size());
    return {};
  });
  d.click("Kaydet");
  d.wait_for("the dialog to close with the server stored", [](qj::App& app) {
    return !app.server_dialog && our_server(app) && app.selected == our_server(app)->id;
  });
  d.check("the stored record, also in the data file", [&sb](qj::App& app) -> std::string {
    const qj::Server& s = *our_server(app);
    if (app.store.servers.size() != 1) return fmt::format("{} servers stored", app.store.servers.size());
    if (s.host != sb.host || s.port != sb.port || s.password != sb.password) return "the record differs from the form";
    // The data file is written on the writer thread: wait until it has written what the save handed over.
    if (app.saver) app.saver->finish();
    std::expected<qj::Store, std::string> file = qj::load_store();
    if (!file) return "the data file cannot be read: " + file.error();
    if (file->servers.size() != 1 || file->servers.front() != s) return "the data file does not hold the record";
    return {};
  });
}

void test_connection(Driver& d, const sbx::Sandbox& sb) {
  d.step("2. connection test and status");
  // The page reads the status by itself when it is first shown.
  d.wait_job("Durum — " + std::string(kServerName), seconds(60));
  d.check("the status in the page", [](qj::App& app) {
    qj::ServerView* v = our_view(app);
    return v && v->install_status ? std::string() : std::string("no status after the status read");
  });
  d.mark_jobs();
  d.click("Bağlantıyı test et");
  d.wait_job("Bağlantı testi — " + std::string(kServerName), seconds(60));
  d.check("the server's answer in the page and the record", [&sb](qj::App& app) -> std::string {
    const qj::ServerView* v = our_view(app);
    const qj::Server* s = our_server(app);
    if (v->system_text.empty()) return "no system text in the header";
    if (!v->install_status || !v->install_status->installations.empty())
      return "the status should show a server without installations";
    if (s->host_key != sb.hostkey) return "stored host key " + s->host_key + ", the server's is " + sb.hostkey;
    return {};
  });
}

void deploy(Driver& d, const sbx::Sandbox& sb) {
  d.step("3. deploy an IPv6 set from the Setup tab");
  d.click("Kurulum");
  d.wait_for("the Setup tab", [](qj::App& app) { return app.tab == qj::ServerTab::Setup; });
  d.click("IPv6 Proxy");
  d.click_and_type("##prefix", prefix_text(sb));
  d.click("/" + std::to_string(sb.ipv6_prefix_len));
  d.click_and_type("##adet", std::to_string(kProxyCount), true);
  d.click("HTTP");
  d.click("Rastgele kullanıcı/şifre");
  d.check("logging is off before its box is ticked", [](qj::App& app) {
    return our_view(app)->form.log ? std::string("the connection log box was already ticked") : std::string();
  });
  d.click("Bağlantıları kaydet (Loglar sekmesinden görüntülenir)");
  d.check("the form holds what was chosen", [&sb](qj::App& app) -> std::string {
    const qj::DeployForm& f = our_view(app)->form;
    if (f.kind != qj::AddressKind::Ipv6 || f.prefix != prefix_text(sb) ||
        f.subnet != std::to_string(sb.ipv6_prefix_len) || f.count != std::to_string(kProxyCount) ||
        f.protocol != qj::ProxyProtocol::Http || f.auth != qj::ProxyAuth::Random || !f.log)
      return fmt::format("form: prefix={} subnet={} count={} log={}", f.prefix, f.subnet, f.count, f.log);
    return {};
  });
  d.mark_jobs();
  d.click("Kurulumu başlat");
  d.wait_for("the confirmation window", [](qj::App& app) {
    return app.confirm && app.confirm->kind == qj::ConfirmKind::ConfirmDeploy;
  });
  d.click("Kurulumu başlat");  // the confirmation's own button, drawn over the page
  d.wait_for("the confirmation to close", [](qj::App& app) { return !app.confirm.has_value(); });
  d.wait_job("IPv6 kurulum — " + std::string(kServerName), seconds(240), [](const JobSeen& job) -> std::string {
    if (job.status.text != fmt::format("Kurulum tamamlandı · {} proxy", kProxyCount))
      return "summary: " + job.status.text;
    if (!has(job.log, "Çıkış testi başarılı")) return "the log does not report the exit test";
    return {};
  });
  d.check("the console, the stored list and the status", [&sb](qj::App& app) -> std::string {
    if (!has(console_log(app), "Çıkış testi başarılı. Proxy çıkış IP'si: " + prefix_start(sb)))
      return "the console does not show the exit test:\n" + tail(console_log(app));
    const qj::SavedList* list = qj::find_saved_list(*our_server(app), qj::AddressKind::Ipv6);
    if (!list || list->count != kProxyCount) return "no stored IPv6 list of the right size";
    const qj::Installation* inst = our_installation(app);
    if (!inst || !inst->running || inst->count != kProxyCount) return "the status shows no running IPv6 set of 20";
    return {};
  });
}

void proxy_test(Driver& d, const sbx::Sandbox& sb) {
  d.step("4. Proxies tab: test the list from this computer");
  d.click("Proxyler");
  d.wait_for("the Proxies tab", [](qj::App& app) { return app.tab == qj::ServerTab::Proxies; });
  d.click("Test et");
  d.wait_for("every proxy tested", [](qj::App& app) {
    std::shared_ptr<qj::CheckState> state = our_view(app)->checker;
    std::lock_guard lock(state->mutex);
    return !state->running && state->rows.size() == kProxyCount &&
           std::ranges::all_of(state->rows, [](const qj::CheckRow& r) { return r.done; });
  }, seconds(120));
  d.check("the results", [&sb](qj::App& app) -> std::string {
    std::shared_ptr<qj::CheckState> state = our_view(app)->checker;
    std::lock_guard lock(state->mutex);
    const qj::CheckSummary sum = qj::summarize_results(state->rows);
    if (sum.working != kProxyCount)
      return fmt::format("{} of {} working; first error: {}", sum.working, state->rows.size(),
                         state->rows.empty() ? "" : state->rows.front().error);
    std::vector<std::string> exits;
    for (const qj::CheckRow& r : state->rows) {
      if (!r.ip.starts_with(prefix_start(sb))) return "exit address outside the prefix: " + r.ip;
      exits.push_back(r.ip);
    }
    std::ranges::sort(exits);
    if (std::ranges::unique(exits).begin() != exits.end()) return "two proxies left through the same address";
    return {};
  });
}

// The proxy daemons running on the server, counted there directly rather than through the program.
int daemons_on_server(const sbx::Sandbox& sb) {
  auto r = sbx::server(sb, "pgrep -x 3proxy | wc -l", {}, seconds(30));
  return r.exit_code == 0 ? std::atoi(r.out.c_str()) : -1;
}

void stop_start(Driver& d, const sbx::Sandbox& sb) {
  d.step("5. Management tab: stop and start the service");
  d.click("Yönetim");
  d.wait_for("the Management tab", [](qj::App& app) { return app.tab == qj::ServerTab::Management; });
  d.mark_jobs();
  d.click("Durdur");
  d.wait_job("Durdur (IPv6)", seconds(60));
  d.wait_for("the set shown stopped", [](qj::App& app) {
    const qj::Installation* inst = our_installation(app);
    return inst && !inst->running;
  });
  d.check("no daemon left on the server", [&sb](qj::App&) -> std::string {
    const int n = daemons_on_server(sb);
    return n == 0 ? std::string() : fmt::format("{} daemon processes on the server", n);
  });
  d.mark_jobs();
  d.click("Başlat");
  d.wait_job("Başlat (IPv6)", seconds(60));
  d.wait_for("the set shown running", [](qj::App& app) {
    const qj::Installation* inst = our_installation(app);
    return inst && inst->running && inst->count == kProxyCount;
  });
  d.check("the daemon back on the server", [&sb](qj::App&) -> std::string {
    const int n = daemons_on_server(sb);
    return n >= 1 ? std::string() : fmt::format("{} daemon processes on the server", n);
  });
}

void fetch_logs(Driver& d, const sbx::Sandbox& sb) {
  d.step("6. Logs tab: fetch the connection log");
  d.click("Loglar");
  d.wait_for("the Logs tab", [](qj::App& app) { return app.tab == qj::ServerTab::ConnectionLogs; });
  d.mark_jobs();
  d.click("Logları getir");
  d.wait_job("Logları getir (IPv6)", seconds(60));
  d.check("the fetched log", [&sb](qj::App& app) -> std::string {
    const qj::ServerView* v = our_view(app);
    auto it = v->fetched_logs.find(qj::AddressKind::Ipv6);
    if (it == v->fetched_logs.end()) return "no IPv6 log in the page";
    if (!it->second.log_on) return "the log is reported off";
    // The proxy test went through every proxy from the client's address, one request each.
    int from_client = 0;
    for (std::string_view line : qj::split_lines(it->second.text))
      if (has(std::string(line), " " + sb.client_ipv4 + ":")) ++from_client;
    if (from_client < kProxyCount)
      return fmt::format("{} log lines from the client, {} expected:\n{}", from_client, kProxyCount,
                         tail(it->second.text));
    return {};
  });
}

void run_command(Driver& d) {
  d.step("7. Terminal tab: run one command");
  d.click("Terminal");
  d.wait_for("the Terminal tab", [](qj::App& app) { return app.tab == qj::ServerTab::Terminal; });
  d.click_and_type("##komut", "echo nerko-e2e-$((6*7)); hostname");
  d.mark_jobs();
  // The last jobs' notices stand beside the command line, over the button, and take a click meant for it.
  d.wait_for("the notices to go", [](qj::App& app) { return app.notices.empty(); });
  d.click("Çalıştır");
  d.wait_job("Komut — " + std::string(kServerName), seconds(60));
  d.check("the output in the console", [](qj::App& app) -> std::string {
    const std::string log = console_log(app);
    return has(log, "nerko-e2e-42") ? std::string() : "the console does not show the output:\n" + tail(log);
  });
}

void screenshots(Driver& d) {
  d.step("8. a screenshot of every tab");
  // The notices of the last jobs would cover the page's header.
  d.wait_for("the notices to go", [](qj::App& app) { return app.notices.empty(); });
  const std::pair<const char*, const char*> tabs[] = {{"Genel", "1-genel"},     {"Kurulum", "2-kurulum"},
                                                      {"Proxyler", "3-proxyler"}, {"Yönetim", "4-yonetim"},
                                                      {"Loglar", "5-loglar"},     {"Terminal", "6-terminal"}};
  int index = 0;
  for (const auto& [label, name] : tabs) {
    d.click(label);
    d.wait_for(std::string("the tab ") + label,
               [index](qj::App& app) { return app.tab == static_cast<qj::ServerTab>(index); });
    d.scroll_top();
    // The Proxies tab shows the test's results below the list.
    if (index == static_cast<int>(qj::ServerTab::Proxies)) d.reveal("Çalışanları kaydet");
    d.shot(name);
    ++index;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qj_window_e2e SHOTS_FOLDER\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string shots = argv[1];
  if (!std::getenv("DISPLAY")) {
    std::printf("SKIP: no display (run through tests/pages/e2e_window.sh)\n");
    return 77;
  }
  std::string why;
  std::optional<sbx::Sandbox> sb = sbx::load(&why);
  if (!sb) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  std::error_code ec;
  std::filesystem::create_directories(shots, ec);
  if (std::string wrong = clean_server(*sb); !wrong.empty()) {
    std::printf("FAIL: the sandbox server could not be cleaned: %s\n", wrong.c_str());
    return 1;
  }

  Driver driver(shots);
  add_server(driver, *sb);
  test_connection(driver, *sb);
  deploy(driver, *sb);
  proxy_test(driver, *sb);
  stop_start(driver, *sb);
  fetch_logs(driver, *sb);
  run_command(driver);
  screenshots(driver);

  qj::WindowRunOptions options;
  options.renderer = qj::renderer_from_env(std::getenv("QJ_RENDERER"));
  options.prepare = [](qj::App&) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePre;
    hook.Callback = apply_input;
    ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
  };
  options.after_frame = [&driver](qj::App& app) { return driver.after_frame(app); };
  qj::set_item_observer(on_item);

  qj::Runtime runtime;
  const auto begun = Clock::now();
  std::optional<std::string> start_failure = qj::run_window_once(runtime.executor(), qj::window_operations(runtime.probes()), options);
  qj::set_item_observer(nullptr);
  runtime.shutdown();
  const std::string cleanup = clean_server(*sb);

  if (start_failure) {
    std::printf("FAIL: the window did not start: %s\n", start_failure->c_str());
    return 1;
  }
  if (!driver.failure().empty()) {
    std::printf("FAIL: %s\n", driver.failure().c_str());
    return 1;
  }
  if (!driver.finished()) {
    std::printf("FAIL: the window closed before every step was done\n");
    return 1;
  }
  if (!cleanup.empty()) std::printf("note: the sandbox server could not be cleaned afterwards: %s\n", cleanup.c_str());
  std::printf("OK: every step passed in %.1f s; screenshots in %s\n",
              std::chrono::duration<double>(Clock::now() - begun).count(), shots.c_str());
  return 0;
}
