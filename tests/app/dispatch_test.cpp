// handle_action: each of the fifteen kinds and what it changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_fixture.hpp"
#include "ui/text.hpp"

namespace qj {
namespace {

using testing::AppFixture;
using testing::server;

// Reads in binary mode so "\r\n" pairs come back exactly as written.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each job-starting action adds one job for server 4, titled "<label> — <server name>", and moves
// console_job to it. After the jobs run, three connections are recorded, each using the server's
// host and the fixture's password. Two service calls are recorded: the first is an uninstall and
// the second keeps Ipv4. One command and one rotate request are recorded as well.
TEST(Dispatch, JobKindsAreTitledAndFollowedByTheConsole) {
  ManageRequest rotate;
  rotate.kind = ManageKind::RotateNow;
  struct Case {
    UiAction action;
    const char* title;
  } cases[] = {
      {action::TestConnection{}, "Bağlantı testi — Almanya-1"},
      {action::RefreshStatus{}, "Durum — Almanya-1"},
      {action::IpScan{}, "IP tarama — Almanya-1"},
      {action::Service{7, 500, AddressKind::Ipv6}, "Kurulumu sil (IPv6) — Almanya-1"},
      {action::Service{1, 500, AddressKind::Ipv4}, "Başlat (IPv4) — Almanya-1"},
      {action::Manage{rotate, AddressKind::Ipv6}, "Şimdi döndür (IPv6) — Almanya-1"},
      {action::RunCommand{"uptime"}, "Komut — Almanya-1"},
  };
  AppFixture f({server(4, "Almanya-1", "10.0.0.5")});
  // Ids must strictly grow, which proves each action creates a new job instead of reusing one.
  uint64_t last = 0;
  for (const auto& c : cases) {
    handle_action(f.app, 4, c.action);
    auto jobs = f.jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().title, c.title);
    EXPECT_EQ(jobs.back().server_id, 4u);
    EXPECT_EQ(f.app.console_job, jobs.back().id);
    EXPECT_GT(jobs.back().id, last);
    last = jobs.back().id;
  }
  // Actions only queue jobs; the recorder sees connections and calls only after run_jobs.
  f.run_jobs();
  EXPECT_EQ(f.rec.conns.size(), 3u);
  EXPECT_EQ(f.rec.conns[0].host, "10.0.0.5");
  EXPECT_EQ(f.rec.conns[0].password, "gizli");
  ASSERT_EQ(f.rec.services.size(), 2u);
  EXPECT_EQ(f.rec.services[0].action, ServiceAction::Uninstall);
  EXPECT_EQ(f.rec.services[1].kind, AddressKind::Ipv4);
  ASSERT_EQ(f.rec.commands.size(), 1u);
  EXPECT_EQ(f.rec.commands[0].command, "uptime");
  ASSERT_EQ(f.rec.manages.size(), 1u);
  EXPECT_EQ(f.rec.manages[0].request.kind, ManageKind::RotateNow);
}

// A name of only spaces counts as blank, so the host appears in the title instead.
TEST(Dispatch, BlankNameIsTitledByTheHost) {
  AppFixture f({server(1, "   ", "203.0.113.7")});
  handle_action(f.app, 1, action::RefreshStatus{});
  EXPECT_EQ(f.jobs().at(0).title, "Durum — 203.0.113.7");
}

// Server id 2 is not in the store, so every one of the fifteen kinds must be ignored: no job,
// notice, copy, dialog, confirmation, tab change or save dialog.
TEST(Dispatch, UnknownServerDropsEveryKind) {
  AppFixture f({server(1, "a", "h")});
  std::vector<UiAction> all = {action::TestConnection{}, action::RefreshStatus{}, action::IpScan{}, action::Deploy{},
                               action::Service{}, action::Manage{}, action::RunCommand{"x"}, action::StartProxyTest{},
                               action::StopProxyTest{}, action::SaveTextFile{"a.txt", "x"}, action::CopyText{"L", "t"},
                               action::EditServer{}, action::AskRemoveServer{}, action::AskUninstall{},
                               action::SelectTab{ServerTab::Terminal}};
  // Keeps this list covering every UiAction alternative; the variant's size is pinned to 15
  // elsewhere in this file.
  ASSERT_EQ(all.size(), 15u);
  for (auto& a : all) handle_action(f.app, 2, a);
  EXPECT_TRUE(f.jobs().empty());
  EXPECT_TRUE(f.app.notices.empty());
  EXPECT_FALSE(f.app.pending_copy);
  EXPECT_FALSE(f.app.server_dialog);
  EXPECT_FALSE(f.app.confirm);
  EXPECT_EQ(f.app.tab, ServerTab::General);
  EXPECT_TRUE(f.rec.save_dialog_calls.empty());
}

// Deploy reads the server's page state. With none, nothing happens. An empty prefix sets
// form_error and neither stores nor saves. A valid form is stored as last_form with auth_pass
// blanked and saved once, while the deploy job still receives the typed password.
TEST(Dispatch, DeployStoresTheFormWithoutThePassword) {
  AppFixture f({server(1, "a", "h")});
  // Without page state the request does nothing.
  handle_action(f.app, 1, action::Deploy{});
  EXPECT_TRUE(f.jobs().empty());
  // view_for creates the page state that Deploy reads.
  ServerView& view = view_for(f.app, f.app.store.servers[0]);
  handle_action(f.app, 1, action::Deploy{});
  EXPECT_EQ(view.form_error, "IPv6 ön eki girin");
  EXPECT_TRUE(f.jobs().empty());
  EXPECT_FALSE(f.app.store.servers[0].last_form);
  EXPECT_EQ(f.rec.saves, 0);

  view.form.prefix = "2001:db8:1";
  view.form.auth = ProxyAuth::Manual;
  view.form.auth_user = "u";
  view.form.auth_pass = "çokgizli";
  view.form.disable_firewall = false;
  view.form.selftest = true;
  handle_action(f.app, 1, action::Deploy{});
  EXPECT_EQ(view.form_error, "");
  ASSERT_TRUE(f.app.store.servers[0].last_form);
  EXPECT_EQ(f.app.store.servers[0].last_form->auth_pass, "");
  EXPECT_EQ(f.app.store.servers[0].last_form->auth_user, "u");
  EXPECT_EQ(f.rec.saves, 1);
  // The persisted store copy also carries an empty password, not only the in-memory one.
  EXPECT_EQ(f.rec.saved[0].servers[0].last_form->auth_pass, "");
  EXPECT_EQ(view.form.auth_pass, "çokgizli");  // the page keeps what was typed
  f.run_jobs();
  ASSERT_EQ(f.rec.deploys.size(), 1u);
  // The spec takes its password from the page form, not from the blanked last_form.
  EXPECT_EQ(f.rec.deploys[0].spec.auth.pass, "çokgizli");
  EXPECT_FALSE(f.rec.deploys[0].disable_firewall);
  EXPECT_TRUE(f.rec.deploys[0].selftest);
  EXPECT_EQ(f.jobs().at(0).title, "IPv6 kurulum — a");
}

// SaveTextFile calls the dialog with the suggested name and a true flag. Cancelling does nothing.
// When saving, an existing "\r\n" is kept and a bare "\n" becomes "\r\n": "bir\r\niki\nüç" is
// written as "bir\r\niki\r\nüç". This differs from log_file_text, which adds "\r" before every
// "\n". Success posts "Kaydedildi: <path>" with ok true.
TEST(Dispatch, SaveTextFileWritesCrlfAndReports) {
  AppFixture f({server(1, "a", "h")});
  const auto dir = std::filesystem::temp_directory_path() / ("qj-dispatch-" + random_string(8));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "liste.txt").string();

  f.rec.save_dialog_answer = std::nullopt;  // cancelled
  handle_action(f.app, 1, action::SaveTextFile{"proxyler.txt", "a"});
  EXPECT_TRUE(f.app.notices.empty());
  ASSERT_EQ(f.rec.save_dialog_calls.size(), 1u);
  EXPECT_EQ(f.rec.save_dialog_calls[0], std::make_pair(std::string("proxyler.txt"), true));

  f.rec.save_dialog_answer = path;
  handle_action(f.app, 1, action::SaveTextFile{"proxyler.txt", "bir\r\niki\nüç"});
  EXPECT_EQ(read_file(path), "bir\r\niki\r\nüç");
  ASSERT_EQ(f.app.notices.size(), 1u);
  EXPECT_EQ(f.app.notices[0].text, "Kaydedildi: " + path);
  EXPECT_TRUE(f.app.notices[0].ok);

  f.rec.save_dialog_answer = (dir / "yok" / "x.txt").string();
  handle_action(f.app, 1, action::SaveTextFile{"x.txt", "a"});
  ASSERT_EQ(f.app.notices.size(), 2u);
  EXPECT_EQ(f.app.notices[1].text, "Kaydedilemedi: No such file or directory (os error 2)");
  EXPECT_FALSE(f.app.notices[1].ok);
  std::filesystem::remove_all(dir);
}

// pending_copy holds only the latest text, while every copy adds its own notice. flush_clipboard
// then hands that single text to the clipboard.
TEST(Dispatch, CopyTextKeepsTheLastTextAndNoticesEach) {
  AppFixture f({server(1, "a", "h")});
  handle_action(f.app, 1, action::CopyText{"Proxy listesi", "1"});
  handle_action(f.app, 1, action::CopyText{"Çalışan proxyler", "2"});
  EXPECT_EQ(f.app.pending_copy, "2");
  ASSERT_EQ(f.app.notices.size(), 2u);
  EXPECT_EQ(f.app.notices[0].text, "Proxy listesi panoya kopyalandı");
  EXPECT_EQ(f.app.notices[1].text, "Çalışan proxyler panoya kopyalandı");
  flush_clipboard(f.app);
  EXPECT_EQ(f.rec.clipboard, std::vector<std::string>{"2"});
}

// StartProxyTest needs page state and takes its concurrency and timeout from settings. Its two
// flags become ipv4 and socks5, and it shares view.checker with the runner. It creates no job and
// leaves console_job unset. While the checker reports running, a second start is refused.
// StopProxyTest sets stop_requested.
TEST(Dispatch, ProxyTestStartsOnceAndStops) {
  AppFixture f({server(1, "a", "h")});
  f.app.store.settings.check_concurrency = 77;
  f.app.store.settings.check_timeout = 15;
  handle_action(f.app, 1, action::StartProxyTest{{"1.2.3.4:80"}, true, false});  // no page state: nothing
  f.run_jobs();
  EXPECT_TRUE(f.rec.tests.empty());
  ServerView& view = view_for(f.app, f.app.store.servers[0]);
  handle_action(f.app, 1, action::StartProxyTest{{"1.2.3.4:80", "x"}, true, true});
  f.run_jobs();
  ASSERT_EQ(f.rec.tests.size(), 1u);
  EXPECT_EQ(f.rec.tests[0].lines.size(), 2u);
  EXPECT_EQ(f.rec.tests[0].concurrency, 77u);
  EXPECT_EQ(f.rec.tests[0].timeout_seconds, 15u);
  EXPECT_TRUE(f.rec.tests[0].ipv4);
  EXPECT_TRUE(f.rec.tests[0].socks5);
  EXPECT_EQ(f.rec.tests[0].state, view.checker);
  EXPECT_TRUE(f.jobs().empty());  // a test is not a job
  EXPECT_FALSE(f.app.console_job);
  {
    // The checker's fields are shared with the test runner, so they are read and written only
    // under its mutex.
    std::lock_guard lock(view.checker->mutex);
    view.checker->running = true;
  }
  handle_action(f.app, 1, action::StartProxyTest{{"5.6.7.8:80"}, false, false});
  f.run_jobs();
  EXPECT_EQ(f.rec.tests.size(), 1u);  // refused while one runs
  handle_action(f.app, 1, action::StopProxyTest{});
  std::lock_guard lock(view.checker->mutex);
  EXPECT_TRUE(view.checker->stop_requested);
}

// EditServer opens the dialog on a copy of the stored server, host_key included, with is_new and
// show_password false. A later confirmation request replaces the earlier one. None of these local
// steps creates a job.
TEST(Dispatch, LocalSteps) {
  AppFixture f({server(1, "a", "h")});
  f.app.store.servers[0].host_key = "SHA256:k";
  handle_action(f.app, 1, action::EditServer{});
  ASSERT_TRUE(f.app.server_dialog);
  EXPECT_FALSE(f.app.server_dialog->is_new);
  EXPECT_FALSE(f.app.server_dialog->show_password);
  EXPECT_EQ(f.app.server_dialog->server, f.app.store.servers[0]);
  handle_action(f.app, 1, action::AskUninstall{AddressKind::Ipv4});
  ASSERT_TRUE(f.app.confirm);
  EXPECT_EQ(f.app.confirm->kind, ConfirmKind::ConfirmUninstall);
  EXPECT_EQ(f.app.confirm->install_kind, AddressKind::Ipv4);
  handle_action(f.app, 1, action::AskRemoveServer{});
  EXPECT_EQ(f.app.confirm->kind, ConfirmKind::ConfirmRemoveServer);
  EXPECT_EQ(f.app.confirm->server_id, 1u);
  handle_action(f.app, 1, action::SelectTab{ServerTab::ConnectionLogs});
  EXPECT_EQ(f.app.tab, ServerTab::ConnectionLogs);
  EXPECT_TRUE(f.jobs().empty());
}

// Pins the positions of five alternatives and the total of 15, so any reordering or addition to
// UiAction fails here.
TEST(Dispatch, KindNumbersFollowTheVariantOrder) {
  EXPECT_EQ(UiAction(action::TestConnection{}).index(), 0u);
  EXPECT_EQ(UiAction(action::Deploy{}).index(), 3u);
  EXPECT_EQ(UiAction(action::StartProxyTest{}).index(), 7u);
  EXPECT_EQ(UiAction(action::CopyText{}).index(), 10u);
  EXPECT_EQ(UiAction(action::SelectTab{}).index(), 14u);
  EXPECT_EQ(std::variant_size_v<UiAction>, 15u);
}

}  // namespace
}  // namespace qj
