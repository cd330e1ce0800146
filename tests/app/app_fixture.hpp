/*
 * Builds an App for tests around an io_context the test drives itself, with operations that record
 * their arguments in Recorded and return fixed results, and desktop hooks that record calls and
 * return answers the test sets beforehand. AppFixture owns the context, the record and the App;
 * run_jobs lets spawned operations finish, send injects an update as if a job had sent it, and
 * jobs copies the job table for assertions.
 */
#pragma once
// A window state without a window: a real job table and update channel on an io_context that the test
// runs by hand, stand-ins for the desktop (save dialog, clipboard, data file) and for the operations.

#include <asio.hpp>

#include <expected>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace qj::testing {

struct Recorded {
  std::vector<std::string> titles;  // job titles in start order
  std::vector<ConnectParams> conns;
  std::vector<DeployRequest> deploys;
  std::vector<ServiceRequest> services;
  std::vector<ManageOpRequest> manages;
  std::vector<CommandRequest> commands;
  std::vector<ProxyTestRun> tests;
  int saves = 0;
  std::vector<Store> saved;
  std::vector<std::string> clipboard;
  std::optional<std::string> save_dialog_answer;
  std::vector<std::pair<std::string, bool>> save_dialog_calls;
  std::string save_error;  // non-empty: the data file save fails with it
};

// Every lambda holds a reference to rec, so the Recorded must outlive the returned Operations.
inline Operations fake_operations(Recorded& rec) {
  Operations ops;
  auto conn_op = [&rec](JobContext, ConnectParams p) -> asio::awaitable<OpResult> {
    rec.conns.push_back(p);
    co_return std::string("tamam");
  };
  // One recorder serves three operations, so conns holds their calls in order without saying which
  // one ran.
  ops.server_info = conn_op;
  ops.read_status = conn_op;
  ops.ip_scan = conn_op;
  ops.deploy = [&rec](JobContext, DeployRequest r) -> asio::awaitable<OpResult> {
    rec.deploys.push_back(r);
    co_return std::string("kuruldu");
  };
  ops.service_action = [&rec](JobContext, ServiceRequest r) -> asio::awaitable<OpResult> {
    rec.services.push_back(r);
    co_return std::string("servis");
  };
  ops.manage = [&rec](JobContext, ManageOpRequest r) -> asio::awaitable<OpResult> {
    rec.manages.push_back(r);
    co_return std::string("yönetim");
  };
  ops.run_command = [&rec](JobContext, CommandRequest r) -> asio::awaitable<OpResult> {
    rec.commands.push_back(r);
    co_return std::string("komut");
  };
  ops.check_all = [&rec](ProxyTestRun run) -> asio::awaitable<void> {
    rec.tests.push_back(run);
    co_return;
  };
  // A small stand-in for the form check: the IPv4 set needs a port, the IPv6 set a prefix.
  ops.validate_form = [](const DeployForm& f) -> std::expected<DeploySpec, std::string> {
    DeploySpec spec;
    spec.ipv4_mode = f.kind == AddressKind::Ipv4;
    // Only an IPv6 form with an empty prefix fails; any IPv4 form passes.
    if (!spec.ipv4_mode && f.prefix.empty()) return std::unexpected(std::string("IPv6 ön eki girin"));
    spec.prefix = f.prefix;
    spec.auth.kind = f.auth;
    spec.auth.pass = f.auth_pass;
    return spec;
  };
  ops.spec_summary = [](const DeploySpec& s) {
    return std::vector<std::pair<std::string, std::string>>{{"Tür", s.ipv4_mode ? "IPv4" : "IPv6"}, {"Önek", s.prefix}};
  };
  ops.service_action_label = [](uint32_t code) -> std::string {
    // Codes 7 and 1 get their own labels; any other code gets the third.
    return code == 7 ? "Kurulumu sil" : code == 1 ? "Başlat" : "Proxy listesini yenile";
  };
  ops.manage_request_label = [](const ManageRequest& r) -> std::string {
    return r.kind == ManageKind::RotateNow ? "Şimdi döndür" : "Yönetim";
  };
  return ops;
}

inline DesktopHooks fake_hooks(Recorded& rec) {
  DesktopHooks h;
  h.save_dialog = [&rec](const std::string& name, bool filter) {
    rec.save_dialog_calls.emplace_back(name, filter);
    return rec.save_dialog_answer;
  };
  h.set_clipboard = [&rec](const std::string& t) { rec.clipboard.push_back(t); };
  h.save_store = [&rec](const Store& s) -> std::expected<void, std::string> {
    ++rec.saves;
    rec.saved.push_back(s);
    // The save is counted and its store kept even when it then fails with save_error.
    if (!rec.save_error.empty()) return std::unexpected(rec.save_error);
    return {};
  };
  h.data_dir = [] { return std::string("/veri"); };
  return h;
}

inline Server server(uint64_t id, std::string name, std::string host) {
  Server s = new_server(id);
  s.name = std::move(name);
  s.host = std::move(host);
  s.password = "gizli";
  return s;
}

struct AppFixture {
  // io and rec are declared before app, so they exist when app is built from them and outlive it,
  // as members are destroyed in reverse order.
  asio::io_context io;
  Recorded rec;
  int repaints = 0;
  App app;

  explicit AppFixture(std::vector<Server> servers = {})
      : app(make_app(io.get_executor(), [this] { ++repaints; }, make_store(std::move(servers)), std::nullopt,
                     fake_operations(rec), fake_hooks(rec))) {}

  static Store make_store(std::vector<Server> servers) {
    Store s = empty_store();
    // Example: servers with ids 3 and 5 give next_id at least 6; the ids are read before the
    // vector is moved.
    for (const auto& v : servers) s.next_id = std::max(s.next_id, v.id + 1);
    s.servers = std::move(servers);
    return s;
  }

  // Runs every job spawned so far to its end.
  void run_jobs() {
    // run returns once out of work and leaves the context stopped; restart lets a later call run
    // again, and work spawned while running runs too.
    io.restart();
    io.run();
  }

  void send(JobUpdate u) { app.ops.updates.send(std::move(u)); }

  std::vector<Job> jobs() {
    // Copies only status, title, id, server_id and reported under the table's lock; other fields
    // stay default.
    std::lock_guard lock(app.ops.jobs->mu);
    std::vector<Job> out;
    for (const auto& j : app.ops.jobs->jobs) {
      Job copy;
      copy.status = j.status;
      copy.title = j.title;
      copy.id = j.id;
      copy.server_id = j.server_id;
      copy.reported = j.reported;
      out.push_back(std::move(copy));
    }
    return out;
  }
};

}  // namespace qj::testing
