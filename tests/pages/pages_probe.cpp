// The window with prepared server pages, for looking at them: two servers, the first with a status of
// both sets, saved lists, a scan, fetched logs and a finished proxy test. No operations are wired, so
// nothing leaves the machine. QJ_PAGES_TAB (0-5) picks the tab, QJ_PAGES_DIALOG=1 opens the edit dialog,
// QJ_PAGES_SELECT=none shows the welcome page.

#include <asio.hpp>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/window.hpp"

namespace {

// Builds one installation record for the status page; the folder follows the ipv4 flag, so the
// IPv4 set sits under "/root/3proxy-ipv4" and the other under "/root/3proxy".
qj::Installation installation(bool ipv4, uint64_t count, bool running, std::vector<std::pair<std::string, std::string>> meta) {
  qj::Installation inst;
  inst.dir = ipv4 ? "/root/3proxy-ipv4" : "/root/3proxy";
  inst.ipv4 = ipv4;
  inst.count = count;
  inst.running = running;
  inst.meta = std::move(meta);
  return inst;
}

void prepare(qj::App& app) {
  using namespace qj;
  // Servers are added only when the store holds none, so a loaded store keeps its own; next_id 3
  // follows the ids 1 and 2 given to new_server.
  if (app.store.servers.empty()) {
    Server a = new_server(1);
    a.name = "Almanya-1";
    a.host = "203.0.113.10";
    a.password = "x";
    a.host_key = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
    a.note = "Hetzner, aylık";
    Server b = new_server(2);
    b.host = "198.51.100.7";
    b.password = "x";
    app.store.servers = {a, b};
    app.store.next_id = 3;
  }
  // Everything below fills the first server, which exists after the branch above.
  Server& s = app.store.servers.front();
  std::string v6, v4;
  // 300 lines of host:port:user:password with ports 10000 to 10299; the count matches the 300
  // given to set_saved_list and to the IPv6 installation below.
  for (int i = 0; i < 300; ++i) v6 += "203.0.113.10:" + std::to_string(10000 + i) + ":u" + std::to_string(i) + ":p" + std::to_string(i) + "\n";
  for (int i = 0; i < 3; ++i) v4 += "203.0.113." + std::to_string(10 + i) + ":20000:kul:sifre\n";
  set_saved_list(s, AddressKind::Ipv6, v6, 300);
  set_saved_list(s, AddressKind::Ipv4, v4, 3);
  ServerView& view = view_for(app, s);
  view.status_requested = true;
  InstallStatus st;
  st.installations.push_back(installation(false, 300, true,
                                          {{"IPV6", "2001:db8:1:2"}, {"SUBNET", "64"}, {"PTYPE", "http"},
                                           {"AUTH", "proxy1"}, {"PORT", "10000"}, {"LOG", "on"}}));
  st.installations.push_back(installation(true, 3, false, {{"PTYPE", "socks"}, {"AUTH", "proxy2"}, {"USER", "kul"}, {"PORT", "20000"}}));
  st.rotation = 10;
  // 90061 seconds is 86400 + 3600 + 60 + 1, that is 1 day, 1 hour, 1 minute and 1 second.
  st.uptime = 90061;
  st.load = "0.12 0.08 0.01";
  st.mem = "412/1987";
  view.install_status = st;
  view.system_text = "Ubuntu 24.04 · x86_64";
  ScanResult scan;
  scan.ipv4_addresses = {{"203.0.113.10", 24, true}, {"10.0.0.5", 8, false}};
  scan.ipv6_addresses = {{"2001:db8:1:2::1", 64, false}};
  scan.connected_ipv4 = "203.0.113.10";
  scan.ipv4_suggestion = "203.0.113.10";
  scan.ipv6_suggestion = "2001:db8:1:2::1";
  scan.subnet_suggestion = "64";
  scan.ipv6_reachable = true;
  view.scan = scan;
  FetchedLogs logs;
  logs.kind = AddressKind::Ipv6;
  logs.log_on = true;
  // 1572864 bytes is 1.5 × 1024 × 1024.
  logs.size = 1572864;
  for (int i = 0; i < 50; ++i) logs.text += "1734390000." + std::to_string(i) + " PROXY.10000 00000 u1 198.51.100.20:5" + std::to_string(i) + " example.com:443\n";
  view.fetched_logs[AddressKind::Ipv6] = logs;
  view.shown_kind = AddressKind::Ipv6;
  // The error is tied to the Add row of the IPv6 manage section by manage_error_at on the next
  // line.
  view.manage(AddressKind::Ipv6).manage_error = "Eklenecek proxy sayısı 1-10000 olmalı";
  view.manage(AddressKind::Ipv6).manage_error_at = ManageRow::Add;
  {
    // The checker rows and elapsed time are written while holding the checker's mutex.
    std::lock_guard lock(view.checker->mutex);
    for (int i = 0; i < 40; ++i) {
      CheckRow row;
      row.label = "203.0.113.10:" + std::to_string(10000 + i);
      // Of 40 rows, rows 0 to 34 are done and rows 35 to 39 still pending; i % 5 == 0 marks 0, 5,
      // …, 30 among the done ones as timeouts, leaving 28 successes.
      row.done = i < 35;
      row.ok = i % 5 != 0;
      if (row.done && row.ok) {
        row.ms = 120 + i;
        row.ip = "2001:db8:1:2::" + std::to_string(i);
      } else if (row.done) {
        row.error = "Zaman aşımı";
      }
      view.checker->rows.push_back(row);
    }
    view.checker->elapsed = std::chrono::seconds(75);
  }
  proxy_test_started(view, AddressKind::Ipv6, v6);
  // Any value of QJ_PAGES_FORM, even an empty one, clears the scan and fills the form fields and
  // form_error.
  if (std::getenv("QJ_PAGES_FORM")) {
    view.scan.reset();
    view.form.prefix = "2a01:4f8:c17:1a2b:3::1";
    view.form.subnet = "48";
    view.form.auth = ProxyAuth::Manual;
    view.form.rotation = true;
    view.form_error = "Proxy adedi 1-100000 olmalı";
  }
  // atoi gives 0 for text that is not a number, and the result is cast to ServerTab without a
  // range check.
  if (const char* tab = std::getenv("QJ_PAGES_TAB")) app.tab = static_cast<ServerTab>(std::atoi(tab));
  if (const char* d = std::getenv("QJ_PAGES_DIALOG")) {
    // Opens the edit dialog for server 1; only the value "key" then switches the dialog's method
    // to key login.
    handle_action(app, 1, action::EditServer{});
    if (std::string(d) == "key") app.server_dialog->server.method = AuthMethod::Key;
  }
  // Only the exact text "none" clears the selection; otherwise server 1 is selected.
  if (const char* sel = std::getenv("QJ_PAGES_SELECT"); sel && std::string(sel) == "none") app.selected.reset();
  else app.selected = 1;
}

}  // namespace

int main() {
  asio::io_context io;
  // The work guard keeps io.run from returning in the two workers until it is reset after the
  // window closes.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  qj::WindowRunOptions options;
  options.renderer = qj::Renderer::OpenGl;
  options.prepare = prepare;
  // Frames without input, so auto-sized windows settle and the shots show a settled layout.
  int frames = 0;
  // Each frame asks for another one 100 ms later and returns false.
  options.after_frame = [&frames](qj::App& app) {
    ++frames;
    qj::request_frame_after(app, std::chrono::milliseconds(100));
    return false;
  };
  // Any failure from the window run makes the process exit with 1.
  auto failure = qj::run_window_once(io.get_executor(), {}, options);
  // The guard is released and the context stopped before joining, so both io.run calls return and
  // the joins finish.
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return failure ? 1 : 0;
}
