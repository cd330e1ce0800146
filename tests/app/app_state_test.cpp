// The frame's steps that are not drawing: applying job updates, announcing finished jobs, the clipboard,
// the repaint schedule, notices, the server dialog's save, confirmations and the add dialog.

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace qj {
namespace {

using testing::AppFixture;
using testing::server;

Installation inst(bool ipv4, uint64_t count, bool running) {
  Installation i;
  i.ipv4 = ipv4;
  i.dir = ipv4 ? "/root/3proxy-ipv4" : "/root/3proxy";
  i.count = count;
  i.running = running;
  return i;
}

TEST(ApplyJobUpdates, StoredPartsChangeTheServerAndSaveOnce) {
  AppFixture f({server(1, "a", "10.0.0.1"), server(2, "b", "10.0.0.2")});
  for (int i = 0; i < 3; ++i) {
    JobUpdate u;
    u.server_id = 1;
    u.list = ListPart{"1.1.1.1:80:u:p\n", i % 2 ? AddressKind::Ipv4 : AddressKind::Ipv6, static_cast<uint64_t>(i + 1)};
    f.send(u);
  }
  JobUpdate key;
  key.server_id = 2;
  key.host_key = "SHA256:abc";
  f.send(key);
  apply_job_updates(f.app);
  EXPECT_EQ(f.rec.saves, 1);  // three lists and a host key, one save
  const Server& a = f.app.store.servers[0];
  ASSERT_EQ(a.lists.size(), 2u);
  EXPECT_EQ(find_saved_list(a, AddressKind::Ipv6)->count, 3u);  // the third replaced the first
  EXPECT_EQ(find_saved_list(a, AddressKind::Ipv4)->count, 2u);
  EXPECT_EQ(f.app.store.servers[1].host_key, "SHA256:abc");
  EXPECT_TRUE(f.app.views.contains(1));
  EXPECT_TRUE(f.app.views.contains(2));
}

TEST(ApplyJobUpdates, PageStateOnlyPartsDoNotSave) {
  AppFixture f({server(1, "a", "10.0.0.1")});
  JobUpdate u;
  u.server_id = 1;
  u.system = "Ubuntu 24.04";
  u.rotation = RotationInfo{10, 123};
  u.scan = ScanResult{};
  u.logs = FetchedLogs{AddressKind::Ipv4, "x\n", 2, true};
  u.service_state = ServiceState{AddressKind::Ipv4, true};  // no status yet: ignored
  f.send(u);
  JobUpdate later;
  later.server_id = 1;
  later.logs = FetchedLogs{AddressKind::Ipv4, "y\n", 2, false};
  f.send(later);
  JobUpdate stranger;
  stranger.server_id = 99;  // no such server: dropped
  stranger.host_key = "SHA256:x";
  f.send(stranger);
  apply_job_updates(f.app);
  EXPECT_EQ(f.rec.saves, 0);
  const ServerView& v = f.app.views.at(1);
  EXPECT_EQ(v.system_text, "Ubuntu 24.04");
  EXPECT_EQ(v.rotation_info->minutes, 10u);
  EXPECT_TRUE(v.scan.has_value());
  EXPECT_EQ(v.fetched_logs.at(AddressKind::Ipv4).text, "y\n");
  EXPECT_FALSE(v.install_status.has_value());
  EXPECT_FALSE(f.app.views.contains(99));
}

TEST(ApplyJobUpdates, ShownKindFollowsInstalledKindThenASingleInstallation) {
  struct Case {
    const char* name;
    std::optional<AddressKind> installed;
    std::vector<Installation> insts;
    AddressKind want;
  } cases[] = {
      {"installed v6, status of one v4", AddressKind::Ipv6, {inst(true, 5, true)}, AddressKind::Ipv4},
      {"status of two keeps", std::nullopt, {inst(true, 5, true), inst(false, 3, false)}, AddressKind::Ipv6},
      {"status of none keeps", std::nullopt, {}, AddressKind::Ipv6},
      {"installed v4 alone", AddressKind::Ipv4, {inst(true, 1, true), inst(false, 1, true)}, AddressKind::Ipv4},
  };
  for (const auto& c : cases) {
    AppFixture f({server(1, "a", "h")});
    JobUpdate u;
    u.server_id = 1;
    u.installed_kind = c.installed;
    u.status = InstallStatus{c.insts, 0, 0, "", ""};
    f.send(u);
    apply_job_updates(f.app);
    EXPECT_EQ(f.app.views.at(1).shown_kind, c.want) << c.name;
    EXPECT_EQ(f.rec.saves, c.installed ? 1 : 0) << c.name;
    if (c.installed) {
      EXPECT_EQ(f.app.store.servers[0].kind, c.installed) << c.name;
    }
  }
}

TEST(ApplyJobUpdates, ServiceStateAndRemovedKind) {
  AppFixture f({server(1, "a", "h")});
  set_saved_list(f.app.store.servers[0], AddressKind::Ipv4, "l", 1);
  set_saved_list(f.app.store.servers[0], AddressKind::Ipv6, "m", 1);
  JobUpdate st;
  st.server_id = 1;
  st.status = InstallStatus{{inst(true, 5, false), inst(false, 3, false)}, 0, 0, "", ""};
  f.send(st);
  JobUpdate run;
  run.server_id = 1;
  run.service_state = ServiceState{AddressKind::Ipv4, true};
  run.removed_kind = AddressKind::Ipv6;
  f.send(run);
  apply_job_updates(f.app);
  const auto& insts = f.app.views.at(1).install_status->installations;
  EXPECT_TRUE(insts[0].running);
  EXPECT_FALSE(insts[1].running);
  ASSERT_EQ(f.app.store.servers[0].lists.size(), 1u);
  EXPECT_EQ(f.app.store.servers[0].lists[0].kind, AddressKind::Ipv4);
  EXPECT_EQ(f.rec.saves, 1);
}

TEST(ApplyJobUpdates, FailedSaveBecomesAnErrorNotice) {
  AppFixture f({server(1, "a", "h")});
  f.rec.save_error = "Disk dolu (os error 28)";
  JobUpdate u;
  u.server_id = 1;
  u.host_key = "SHA256:k";
  f.send(u);
  apply_job_updates(f.app);
  ASSERT_EQ(f.app.notices.size(), 1u);
  EXPECT_EQ(f.app.notices[0].text, "Kaydedilemedi: Disk dolu (os error 28)");
  EXPECT_FALSE(f.app.notices[0].ok);
  EXPECT_EQ(f.app.store.servers[0].host_key, "SHA256:k");  // the change stays in memory
}

TEST(AnnounceFinishedJobs, OncePerJobInTableOrder) {
  AppFixture f({server(1, "a", "h")});
  auto a = register_job(f.app.ops, 1, "Durum — a");
  auto b = register_job(f.app.ops, 1, "Komut — a");
  auto c = register_job(f.app.ops, 1, "IP tarama — a");
  auto d = register_job(f.app.ops, 1, "Hâlâ — a");
  finish_job(c, JobStatus::cancelled());
  finish_job(a, JobStatus::ok("Durum güncellendi"));
  finish_job(b, JobStatus::failed("Bağlantı reddedildi"));
  announce_finished_jobs(f.app);
  announce_finished_jobs(f.app);  // the next frame announces nothing again
  ASSERT_EQ(f.app.notices.size(), 3u);
  EXPECT_EQ(f.app.notices[0].text, "Durum — a: Durum güncellendi");
  EXPECT_TRUE(f.app.notices[0].ok);
  EXPECT_EQ(f.app.notices[1].text, "Komut — a: Bağlantı reddedildi");
  EXPECT_FALSE(f.app.notices[1].ok);
  EXPECT_EQ(f.app.notices[2].text, "IP tarama — a: iptal edildi");
  EXPECT_FALSE(f.app.notices[2].ok);
  finish_job(d, JobStatus::ok("bitti"));
  announce_finished_jobs(f.app);
  ASSERT_EQ(f.app.notices.size(), 4u);
  EXPECT_EQ(f.app.notices[3].text, "Hâlâ — a: bitti");
}

TEST(Clipboard, PendingTextGoesOnceAndIsEmptied) {
  AppFixture f;
  flush_clipboard(f.app);
  EXPECT_TRUE(f.rec.clipboard.empty());
  f.app.pending_copy = "metin";
  flush_clipboard(f.app);
  flush_clipboard(f.app);
  EXPECT_EQ(f.rec.clipboard, std::vector<std::string>{"metin"});
  EXPECT_FALSE(f.app.pending_copy.has_value());
}

TEST(RepaintSchedule, HalfSecondWhileAJobRunsElseAMinute) {
  AppFixture f({server(1, "a", "h")});
  using namespace std::chrono;
  schedule_repaints(f.app);
  ASSERT_TRUE(f.app.next_frame);
  const auto idle = duration_cast<milliseconds>(*f.app.next_frame - steady_clock::now()).count();
  EXPECT_GT(idle, 59'000);
  EXPECT_LE(idle, 60'000);
  f.app.next_frame.reset();
  auto job = register_job(f.app.ops, 1, "Durum — a");
  schedule_repaints(f.app);
  EXPECT_LE(duration_cast<milliseconds>(*f.app.next_frame - steady_clock::now()).count(), 500);
  f.app.next_frame.reset();
  finish_job(job, JobStatus::ok("x"));
  schedule_repaints(f.app);
  EXPECT_GT(duration_cast<milliseconds>(*f.app.next_frame - steady_clock::now()).count(), 59'000);
}

TEST(Notices, ExpireAtSixWholeSeconds) {
  using namespace std::chrono;
  const auto t = steady_clock::now();
  std::vector<Notice> notices{{"eski", true, t}, {"yeni", false, t + milliseconds(100)}, {"gelecek", true, t + hours(1)}};
  expire_notices(notices, t + milliseconds(5900));
  EXPECT_EQ(notices.size(), 3u);
  expire_notices(notices, t + milliseconds(6000));
  ASSERT_EQ(notices.size(), 2u);  // 6.0 s goes; 5.9 s stays; a clock before `created` keeps it
  EXPECT_EQ(notices[0].text, "yeni");
  EXPECT_EQ(notices[1].text, "gelecek");
  expire_notices(notices, t + milliseconds(6100));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "gelecek");
}

TEST(Notices, SixPushedAllExpireTogether) {
  AppFixture f;
  for (int i = 0; i < 6; ++i) push_notice(f.app, std::to_string(i), i % 2 == 0);
  ASSERT_EQ(f.app.notices.size(), 6u);
  EXPECT_EQ(f.app.notices.back().text, "5");  // newest last: drawn first, on top
  expire_notices(f.app.notices, f.app.notices.back().created + std::chrono::seconds(6));
  EXPECT_TRUE(f.app.notices.empty());
}

TEST(ServerDialog, InputRulesInOrder) {
  struct Case {
    const char* host;
    const char* user;
    AuthMethod method;
    const char* password;
    const char* key;
    const char* error;  // empty: saved
  } cases[] = {
      {"   ", "root", AuthMethod::Password, "x", "", "Sunucu adresini girin"},
      {"h", " \t", AuthMethod::Password, "x", "", "Kullanıcı adını girin"},
      {"h", "root", AuthMethod::Key, "", "rastgele sözcükler", "Geçerli bir özel anahtar girin"},
      {"h", "root", AuthMethod::Key, "", "PuTTY-User-Key-File-3: ssh-ed25519", ""},
      {"h", "root", AuthMethod::Key, "", "-----BEGIN OPENSSH PRIVATE KEY-----", ""},
      {"h", "root", AuthMethod::Password, "", "", "Şifreyi girin"},
      {"h", "root", AuthMethod::Password, " ", "", ""},
      {"", "", AuthMethod::Password, "", "", "Sunucu adresini girin"},
  };
  for (const auto& c : cases) {
    AppFixture f;
    open_add_dialog(f.app);
    Server& s = f.app.server_dialog->server;
    s.host = c.host;
    s.user = c.user;
    s.method = c.method;
    s.password = c.password;
    s.key = c.key;
    handle_server_dialog(f.app, {.save = true});
    if (*c.error) {
      ASSERT_TRUE(f.app.server_dialog) << c.error;
      EXPECT_EQ(f.app.server_dialog->error, c.error);
      EXPECT_TRUE(f.app.store.servers.empty());
      EXPECT_EQ(f.rec.saves, 0);
    } else {
      EXPECT_FALSE(f.app.server_dialog) << c.key;
      ASSERT_EQ(f.app.store.servers.size(), 1u);
      EXPECT_EQ(f.rec.saves, 1);
      EXPECT_EQ(f.app.selected, f.app.store.servers[0].id);
    }
  }
}

// The port field's text as typed decides: a text that is no port (typing 70000 passes through 7000,
// which the field has already taken) stops the save with a message instead of storing another port.
TEST(ServerDialog, PortTextThatIsNoPortStopsTheSave) {
  struct Case {
    std::optional<std::string> text;  // none: the field was not edited
    uint16_t port;                    // what the field took while the text was typed
    const char* error;                // empty: saved with `port`
  } cases[] = {
      {std::nullopt, 22, ""},
      {"2222", 2222, ""},
      {" +2222 ", 2222, ""},
      {"0", 0, ""},
      {"70000", 7000, "SSH portu 0 ile 65535 arasında bir sayı olmalı"},
      {"", 22, "SSH portu 0 ile 65535 arasında bir sayı olmalı"},
      {"22a", 22, "SSH portu 0 ile 65535 arasında bir sayı olmalı"},
      {"-1", 22, "SSH portu 0 ile 65535 arasında bir sayı olmalı"},
  };
  for (const auto& c : cases) {
    AppFixture f;
    open_add_dialog(f.app);
    Server& s = f.app.server_dialog->server;
    s.host = "10.0.0.9";
    s.password = "x";
    s.port = c.port;
    f.app.server_dialog->port_text = c.text;
    handle_server_dialog(f.app, {.save = true});
    const std::string what = c.text.value_or("(not edited)");
    if (*c.error) {
      ASSERT_TRUE(f.app.server_dialog) << what;
      EXPECT_EQ(f.app.server_dialog->error, c.error) << what;
      EXPECT_TRUE(f.app.store.servers.empty()) << what;
    } else {
      ASSERT_EQ(f.app.store.servers.size(), 1u) << what;
      EXPECT_EQ(f.app.store.servers[0].port, c.port) << what;
    }
  }
}

TEST(ServerDialog, TrimsHostAndKeepsTrimmedValuesOnFailure) {
  AppFixture f;
  open_add_dialog(f.app);
  f.app.server_dialog->server.host = "  10.0.0.9  ";
  f.app.server_dialog->server.user = " root ";
  f.app.server_dialog->server.password.clear();
  handle_server_dialog(f.app, {.save = true});
  EXPECT_EQ(f.app.server_dialog->server.host, "10.0.0.9");
  EXPECT_EQ(f.app.server_dialog->server.user, "root");
  EXPECT_EQ(f.app.server_dialog->error, "Şifreyi girin");
}

TEST(ServerDialog, EditKeepsOrDropsThePageState) {
  AppFixture f({server(1, "a", "10.0.0.1"), server(2, "b", "10.0.0.2")});
  view_for(f.app, f.app.store.servers[0]).command = "uptime";
  view_for(f.app, f.app.store.servers[1]).command = "df";
  // Host differing only by surrounding spaces: same host after trimming, view kept.
  handle_action(f.app, 1, action::EditServer{});
  f.app.server_dialog->server.host = " 10.0.0.1 ";
  f.app.server_dialog->server.name = "yeni ad";
  handle_server_dialog(f.app, {.save = true});
  EXPECT_EQ(f.app.views.at(1).command, "uptime");
  EXPECT_EQ(f.app.store.servers[0].name, "yeni ad");
  // A changed port drops it; the record keeps its place in the list.
  handle_action(f.app, 2, action::EditServer{});
  f.app.server_dialog->server.port = 2222;
  handle_server_dialog(f.app, {.save = true});
  EXPECT_FALSE(f.app.views.contains(2));
  EXPECT_EQ(f.app.store.servers[1].port, 2222);
  EXPECT_EQ(f.app.selected, 2u);
}

TEST(ServerDialog, CloseDiscardsButTheIdStaysUsed) {
  AppFixture f;
  open_add_dialog(f.app);
  EXPECT_EQ(f.app.server_dialog->server.id, 1u);
  handle_server_dialog(f.app, {.close = true});
  EXPECT_FALSE(f.app.server_dialog);
  open_add_dialog(f.app);
  open_add_dialog(f.app);  // an open dialog is replaced; both ids are used
  EXPECT_EQ(f.app.server_dialog->server.id, 3u);
  EXPECT_TRUE(f.app.store.servers.empty());
  EXPECT_EQ(f.rec.saves, 0);
}

TEST(ServerDialog, NextIdZeroGivesOne) {
  AppFixture f;
  f.app.store.next_id = 0;
  open_add_dialog(f.app);
  EXPECT_EQ(f.app.server_dialog->server.id, 1u);
  EXPECT_EQ(f.app.store.next_id, 2u);
  const Server& s = f.app.server_dialog->server;
  EXPECT_EQ(s.user, "root");
  EXPECT_EQ(s.port, 22);
  EXPECT_EQ(s.method, AuthMethod::Password);
  EXPECT_TRUE(f.app.server_dialog->is_new);
}

TEST(ServerDialog, SaveAndTestStartsTheConnectionTestOnTheFirstTab) {
  AppFixture f;
  f.app.tab = ServerTab::Terminal;
  open_add_dialog(f.app);
  f.app.server_dialog->server.host = "203.0.113.5";
  f.app.server_dialog->server.password = "p";
  handle_server_dialog(f.app, {.save = true, .save_and_test = true});
  ASSERT_EQ(f.app.store.servers.size(), 1u);
  EXPECT_TRUE(f.app.views.at(1).status_requested);
  EXPECT_EQ(f.app.tab, ServerTab::General);
  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].title, "Bağlantı testi — 203.0.113.5");
  EXPECT_EQ(f.app.console_job, jobs[0].id);
}

TEST(Confirm, RemovingServersMovesTheSelection) {
  struct Case {
    std::vector<uint64_t> ids;
    uint64_t selected;
    uint64_t removed;
    std::optional<uint64_t> want;
  } cases[] = {
      {{1, 2, 3}, 2, 2, 1},
      {{1}, 1, 1, std::nullopt},
      {{1, 2}, 1, 2, 1},
  };
  for (const auto& c : cases) {
    std::vector<Server> servers;
    for (uint64_t id : c.ids) servers.push_back(server(id, "s", "h"));
    AppFixture f(servers);
    f.app.selected = c.selected;
    view_for(f.app, f.app.store.servers[0]);
    handle_action(f.app, c.removed, action::AskRemoveServer{});
    ASSERT_TRUE(f.app.confirm);
    resolve_confirm(f.app, true);
    EXPECT_FALSE(f.app.confirm);
    EXPECT_EQ(f.app.selected, c.want);
    EXPECT_EQ(find_server(f.app.store, c.removed), nullptr);
    EXPECT_FALSE(f.app.views.contains(c.removed));
    EXPECT_EQ(f.rec.saves, 1);
  }
}

TEST(Confirm, CancelChangesNothing) {
  AppFixture f({server(1, "a", "h")});
  handle_action(f.app, 1, action::AskUninstall{AddressKind::Ipv4});
  resolve_confirm(f.app, false);
  EXPECT_FALSE(f.app.confirm);
  EXPECT_EQ(f.app.store.servers.size(), 1u);
  EXPECT_TRUE(f.jobs().empty());
}

TEST(Confirm, TextsOfTheThreeKinds) {
  AppFixture f({server(1, "Almanya-1", "10.0.0.5"), server(2, "  ", "srv-b")});
  ConfirmTexts rm = confirm_texts(f.app, {ConfirmKind::ConfirmRemoveServer, 1, AddressKind::Ipv6});
  EXPECT_EQ(rm.title, "Sunucuyu listeden sil");
  EXPECT_EQ(rm.text, "\"Almanya-1\" bu programdan silinecek. Sunucudaki proxy kurulumuna dokunulmaz.");
  EXPECT_EQ(rm.button, "Listeden sil");
  EXPECT_TRUE(rm.dangerous);
  ConfirmTexts v6 = confirm_texts(f.app, {ConfirmKind::ConfirmUninstall, 2, AddressKind::Ipv6});
  EXPECT_EQ(v6.title, "IPv6 kurulumunu sil");
  EXPECT_EQ(v6.text,
            "\"srv-b\" üzerindeki IPv6 proxy kurulumu tamamen kaldırılacak: servis durdurulur, yapılandırma ve proxy "
            "listesi silinir, eklenen IPv6 adresleri ağ kartından kaldırılır. Bu işlem geri alınamaz.");
  ConfirmTexts v4 = confirm_texts(f.app, {ConfirmKind::ConfirmUninstall, 9, AddressKind::Ipv4});
  EXPECT_EQ(v4.text,
            "\"\" üzerindeki IPv4 proxy kurulumu tamamen kaldırılacak: servis durdurulur, yapılandırma ve proxy "
            "listesi silinir. Bu işlem geri alınamaz.");
  EXPECT_EQ(v4.button, "Kurulumu sil");

  ConfirmTexts none = confirm_texts(f.app, {ConfirmKind::ConfirmDeploy, 1, AddressKind::Ipv6});
  EXPECT_EQ(none.text, "");  // no page state yet
  ServerView& view = view_for(f.app, f.app.store.servers[0]);
  ConfirmTexts bad = confirm_texts(f.app, {ConfirmKind::ConfirmDeploy, 1, AddressKind::Ipv6});
  EXPECT_EQ(bad.text, "IPv6 ön eki girin");
  EXPECT_FALSE(bad.dangerous);
  view.form.prefix = "2001:db8";
  view.form.disable_firewall = true;
  view.install_status = InstallStatus{{inst(false, 10, true)}, 0, 0, "", ""};
  ConfirmTexts ok = confirm_texts(f.app, {ConfirmKind::ConfirmDeploy, 1, AddressKind::Ipv6});
  EXPECT_EQ(ok.title, "Kurulumu başlat");
  EXPECT_EQ(ok.text,
            "Tür: IPv6\nÖnek: 2001:db8\n\nSunucudaki güvenlik duvarı (ufw/firewalld/iptables…) kapatılacak.\nUyarı: "
            "Sunucuda zaten bir IPv6 kurulumu var; yeniden kurulacak ve proxy listesi değişecek.");
  view.form.disable_firewall = false;
  view.form.kind = AddressKind::Ipv4;
  EXPECT_EQ(confirm_texts(f.app, {ConfirmKind::ConfirmDeploy, 1, AddressKind::Ipv6}).text, "Tür: IPv4\nÖnek: 2001:db8\n");
}

TEST(Confirm, AcceptedUninstallAndDeployStartTheirJobs) {
  AppFixture f({server(1, "a", "h")});
  ServerView& view = view_for(f.app, f.app.store.servers[0]);
  view.form.prefix = "2001:db8";
  f.app.confirm = PendingConfirm{ConfirmKind::ConfirmUninstall, 1, AddressKind::Ipv4};
  resolve_confirm(f.app, true);
  f.app.confirm = PendingConfirm{ConfirmKind::ConfirmDeploy, 1, AddressKind::Ipv6};
  resolve_confirm(f.app, true);
  f.run_jobs();
  ASSERT_EQ(f.rec.services.size(), 1u);
  EXPECT_EQ(f.rec.services[0].action, ServiceAction::Uninstall);
  EXPECT_EQ(f.rec.services[0].kind, AddressKind::Ipv4);
  ASSERT_EQ(f.rec.deploys.size(), 1u);
  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].title, "Kurulumu sil (IPv4) — a");
  EXPECT_EQ(jobs[1].title, "IPv6 kurulum — a");
}

TEST(TopBar, RunningCountCoversAllServers) {
  AppFixture f({server(1, "a", "h"), server(2, "b", "i")});
  EXPECT_EQ(running_job_count(*f.app.ops.jobs), 0u);
  auto a = register_job(f.app.ops, 1, "x");
  auto b = register_job(f.app.ops, 2, "y");
  EXPECT_EQ(running_job_count(*f.app.ops.jobs), 2u);
  EXPECT_TRUE(job_running(*f.app.ops.jobs, 1));
  finish_job(a, JobStatus::ok("s"));
  EXPECT_EQ(running_job_count(*f.app.ops.jobs), 1u);
  EXPECT_FALSE(job_running(*f.app.ops.jobs, 1));
  EXPECT_TRUE(job_running(*f.app.ops.jobs, 2));
}

TEST(MakeApp, SelectsTheFirstServerAndKeepsTheBanner) {
  asio::io_context io;
  Store s = empty_store();
  s.servers = {server(7, "a", "h"), server(3, "b", "i")};
  App app = make_app(io.get_executor(), [] {}, s, std::string("okunamadı"), {}, {});
  EXPECT_EQ(app.selected, 7u);
  EXPECT_EQ(app.banner, "okunamadı");
  EXPECT_EQ(app.tab, ServerTab::General);
  App empty = make_app(io.get_executor(), [] {}, empty_store(), std::nullopt, {}, {});
  EXPECT_FALSE(empty.selected);
  EXPECT_EQ(empty.store.settings.check_concurrency, 50u);
  EXPECT_EQ(empty.store.settings.check_timeout, 10u);
  EXPECT_EQ(empty.store.next_id, 1u);
}

}  // namespace
}  // namespace qj
