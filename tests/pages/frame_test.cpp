// Whole frames of the pages without a window: the real App, job table and dispatcher with stand-in
// operations, ImGui driven by hand. A button is pressed the way keyboard navigation presses it (ImGui's
// ActivateItem on the button's id), and what the page queued is checked through what the dispatcher did.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <initializer_list>
#include <string>

#include "app/app_fixture.hpp"
#include "app/imgui_harness.hpp"
#include "app/panels.hpp"
#include "checker/proxy_line.hpp"
#include "pages/pages.hpp"
#include "ui/widgets.hpp"

namespace qj {
namespace {

using testing::AppFixture;
using testing::ImGuiHarness;

// The window whose name holds `part` ("/sekme" for the page's scroll area).
ImGuiWindow* window_named(const char* part) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string(w->Name).find(part) != std::string::npos) return w;
  return nullptr;
}

// The id of `label` in `window`, inside the id scopes (tables, PushID strings) given outermost first.
ImGuiID item_id(ImGuiWindow* window, std::initializer_list<const char*> scopes, const char* label) {
  ImGuiID seed = window->ID;
  for (const char* s : scopes) seed = ImHashStr(s, 0, seed);
  return ImHashStr(label, 0, seed);
}

struct PageFixture : AppFixture {
  ImGuiHarness ui;
  // A tall screen: ImGui skips items outside the visible area, and a skipped button cannot be pressed.
  explicit PageFixture(std::vector<Server> servers) : AppFixture(std::move(servers)) {
    ImGui::GetIO().DisplaySize = ImVec2(1240, 2400);
  }

  void frame() { ui.frame([&] { central_panel(app); }); }
  // Presses `label` in the page's scroll area on the next frame.
  void press(const char* label, std::initializer_list<const char*> scopes = {}) {
    ImGuiWindow* w = window_named("/sekme");
    ASSERT_NE(w, nullptr);
    ImGui::ActivateItem(item_id(w, scopes, label));
    frame();
    frame();
  }
  ServerView& view() { return app.views.at(*app.selected); }
  void no_refresh_on_open() {
    app.views.emplace(*app.selected, server_view_new(app.store.servers.front()));
    view().status_requested = true;
  }
};

Server a_server() { return testing::server(1, "Almanya-1", "10.0.0.5"); }

InstallStatus status_of(std::vector<Installation> insts) {
  InstallStatus st;
  st.installations = std::move(insts);
  return st;
}

Installation installation(bool ipv4, uint64_t count, bool running) {
  Installation i;
  i.ipv4 = ipv4;
  i.count = count;
  i.running = running;
  return i;
}

TEST(PageFrame, FirstDisplayRefreshesOnceAndNotWhileBusy) {
  PageFixture f({a_server()});
  f.frame();
  f.frame();
  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].title, "Durum — Almanya-1");
  EXPECT_TRUE(f.view().status_requested);
  f.run_jobs();
  f.frame();
  EXPECT_EQ(f.jobs().size(), 1u);
}

// A page opened while a job runs for its server asks only after the job has ended.
TEST(PageFrame, RefreshWaitsForARunningJob) {
  PageFixture g({a_server()});
  handle_action(g.app, 1, action::TestConnection{});
  g.frame();
  EXPECT_EQ(g.jobs().size(), 1u);
  EXPECT_FALSE(g.view().status_requested);
  g.run_jobs();
  g.frame();
  EXPECT_EQ(g.jobs().size(), 2u);
  EXPECT_EQ(g.jobs()[1].title, "Durum — Almanya-1");
}

TEST(PageFrame, SelectedIdThatIsGoneShowsTheWelcomePage) {
  PageFixture f({a_server()});
  f.app.selected = 99;
  f.frame();
  EXPECT_TRUE(f.app.views.empty());
  EXPECT_TRUE(f.jobs().empty());
}

TEST(TerminalTab, QuickCommandFillsTheFieldAndRunsOnceWhileIdle) {
  PageFixture f({a_server()});
  f.no_refresh_on_open();
  f.app.tab = ServerTab::Terminal;
  f.frame();
  f.press("Disk");
  EXPECT_EQ(f.view().command, "df -h");
  ASSERT_EQ(f.jobs().size(), 1u);
  EXPECT_EQ(f.jobs()[0].title, "Komut — Almanya-1");
  // The job has not run yet: the server is busy, so the quick commands are disabled.
  f.press("Bellek");
  EXPECT_EQ(f.view().command, "df -h");
  EXPECT_EQ(f.jobs().size(), 1u);
  f.run_jobs();
  ASSERT_EQ(f.rec.commands.size(), 1u);
  EXPECT_EQ(f.rec.commands[0].command, "df -h");
  // A blank field: "Çalıştır" sends nothing.
  f.view().command = "   ";
  f.press("Çalıştır");
  EXPECT_EQ(f.jobs().size(), 1u);
  f.view().command = "  uptime ";
  f.press("Çalıştır");
  f.run_jobs();
  ASSERT_EQ(f.rec.commands.size(), 2u);
  EXPECT_EQ(f.rec.commands[1].command, "uptime");
  EXPECT_EQ(f.view().command, "  uptime ");
}

TEST(GeneralTab, QuickActionsCarryCodeAndKind) {
  PageFixture f({a_server()});
  f.no_refresh_on_open();
  f.view().install_status = status_of({installation(false, 100, true), installation(true, 5, false)});
  f.frame();
  f.press("IPv4 başlat");
  f.run_jobs();
  ASSERT_EQ(f.rec.services.size(), 1u);
  EXPECT_EQ(f.rec.services[0].action, ServiceAction::Start);
  EXPECT_EQ(f.rec.services[0].kind, AddressKind::Ipv4);
  f.press("IPv6 durdur");
  f.run_jobs();
  ASSERT_EQ(f.rec.services.size(), 2u);
  EXPECT_EQ(f.rec.services[1].action, ServiceAction::Stop);
  EXPECT_EQ(f.rec.services[1].kind, AddressKind::Ipv6);
  f.view().install_status = status_of({});
  f.frame();
  f.press("Kurulum sekmesine git");
  EXPECT_EQ(f.app.tab, ServerTab::Setup);
}

TEST(SetupTab, DeployOpensTheConfirmationOnlyForAValidForm) {
  PageFixture f({a_server()});
  f.no_refresh_on_open();
  f.app.tab = ServerTab::Setup;
  f.view().form.prefix = "";
  f.frame();
  f.press("Kurulumu başlat");
  EXPECT_FALSE(f.view().form_error.empty());
  EXPECT_FALSE(f.app.confirm);
  f.view().form.prefix = "2a01:4f8:c17:1a2b";
  f.press("Kurulumu başlat");
  EXPECT_TRUE(f.view().form_error.empty());
  ASSERT_TRUE(f.app.confirm);
  EXPECT_EQ(f.app.confirm->kind, ConfirmKind::ConfirmDeploy);
  EXPECT_TRUE(f.jobs().empty());
}

TEST(ProxiesTab, CopyAndSaveTheExport) {
  Server s = a_server();
  set_saved_list(s, AddressKind::Ipv6, "1.2.3.4:8080:u:p\n[2001:db8::1]:80\nfoo\n", 2);
  PageFixture f({s});
  f.no_refresh_on_open();
  f.app.tab = ServerTab::Proxies;
  f.frame();
  f.press("Kopyala");
  EXPECT_EQ(f.app.pending_copy, "1.2.3.4:8080:u:p\r\n[2001:db8::1]:80");
  f.view().export_format = ExportFormat::ProtocolUrl;
  f.press(".txt olarak kaydet");
  ASSERT_EQ(f.rec.save_dialog_calls.size(), 1u);
  EXPECT_EQ(f.rec.save_dialog_calls[0].first, "10-0-0-5-ipv6-proxy.txt");
  f.press("Test et");
  f.view().test_count = "1";
  f.press("Test et");
  f.run_jobs();
  ASSERT_EQ(f.rec.tests.size(), 2u);
  EXPECT_EQ(f.rec.tests[0].lines.size(), 3u);  // fewer than 100 non-blank lines: all of them
  EXPECT_EQ(f.rec.tests[1].lines, std::vector<std::string>{"1.2.3.4:8080:u:p"});
  EXPECT_FALSE(f.rec.tests[1].ipv4);
}

// The rows of a test belong to the list text it ran over: once the list is read again with other lines,
// even with the same proxies under renewed passwords, nothing of the old run is shown or saved.
TEST(ProxiesTab, SaveWorkingOnlyWhileTheTestedListIsShown) {
  Server s = a_server();
  set_saved_list(s, AddressKind::Ipv4, "a:1:u:p\nb:2\n", 2);
  PageFixture f({s});
  f.no_refresh_on_open();
  f.app.tab = ServerTab::Proxies;
  f.view().shown_kind = AddressKind::Ipv4;
  {
    std::lock_guard lock(f.view().checker->mutex);
    std::vector<CheckRow>& rows = f.view().checker->rows;
    rows.resize(2);
    rows[0].label = "a:1";
    rows[1].label = "b:2";
    rows[0].done = rows[1].done = true;
    rows[0].ok = true;
    rows[1].error = "HTTP 502";
  }
  proxy_test_started(f.view(), AddressKind::Ipv4, "a:1:u:p\nb:2\n");
  const std::string path = ::testing::TempDir() + "/sayfa-calisanlar";
  f.rec.save_dialog_answer = path;
  auto saved = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Step {
    const char* what;
    std::string list;
    std::string file;  // empty: the button is disabled
  } steps[] = {
      // Lists this short live inside their string: each new one lies where the last one did.
      {"the tested list", "a:1:u:p\nb:2\n", "a:1:u:p"},
      {"the same length, renewed passwords", "a:1:u:q\nb:2\n", ""},
      {"another set", "c:3:u:p\nb:2\n", ""},
      {"the working proxy on another line", "c:3\na:1:u:p\n", ""},
      {"the tested list read again", "a:1:u:p\nb:2\n", "a:1:u:p"},
  };
  for (const Step& step : steps) {
    set_saved_list(f.app.store.servers.front(), AddressKind::Ipv4, step.list, 2);
    std::filesystem::remove(path);
    f.frame();
    const std::size_t calls = f.rec.save_dialog_calls.size();
    f.press("Çalışanları kaydet");
    EXPECT_EQ(f.rec.save_dialog_calls.size(), calls + (step.file.empty() ? 0 : 1)) << step.what;
    EXPECT_EQ(saved(), step.file) << step.what;
  }
  // The same text as the other kind's list: the rows tested the IPv4 set, not this one.
  set_saved_list(f.app.store.servers.front(), AddressKind::Ipv6, "a:1:u:p\nb:2\n", 2);
  f.view().shown_kind = AddressKind::Ipv6;
  f.frame();
  const std::size_t calls = f.rec.save_dialog_calls.size();
  f.press("Çalışanları kaydet");
  EXPECT_EQ(f.rec.save_dialog_calls.size(), calls);
}

// The result table fills the box it reserves: the rows are drawn as high as the box counts them.
TEST(ProxiesTab, ResultRowsFillTheirBox) {
  Server s = a_server();
  set_saved_list(s, AddressKind::Ipv4, "a:1\nb:2\nc:3\n", 3);
  PageFixture f({s});
  f.no_refresh_on_open();
  f.app.tab = ServerTab::Proxies;
  f.view().shown_kind = AddressKind::Ipv4;
  proxy_test_started(f.view(), AddressKind::Ipv4, "a:1\nb:2\nc:3\n");
  {
    std::lock_guard lock(f.view().checker->mutex);
    for (const char* label : {"a:1", "b:2", "c:3"}) {
      CheckRow row;
      row.label = label;
      row.done = true;
      row.error = "HTTP 502";
      f.view().checker->rows.push_back(row);
    }
  }
  for (int i = 0; i < 3; ++i) f.frame();
  ImGuiWindow* box = window_named("##test-sonuclari");
  ASSERT_NE(box, nullptr);
  const float row_h = 22.0f + ImGui::GetStyle().ItemSpacing.y;
  EXPECT_FLOAT_EQ(box->Size.y, 3 * row_h + 8.0f);
  EXPECT_GE(box->ContentSize.y, 3 * row_h - 0.5f);
}

TEST(ManagementTab, RefusedValueShowsItsMessageUntilARequestGoesOut) {
  PageFixture f({a_server()});
  f.no_refresh_on_open();
  f.app.tab = ServerTab::Management;
  f.view().install_status = status_of({installation(false, 100, true)});
  f.frame();
  f.view().manage(AddressKind::Ipv6).add_count = "0";
  f.press("proxy ekle", {"##adet-log"});
  EXPECT_EQ(f.view().manage(AddressKind::Ipv6).manage_error, "Eklenecek proxy sayısı 1-10000 olmalı");
  EXPECT_TRUE(f.jobs().empty());
  f.frame();
  EXPECT_EQ(f.view().manage(AddressKind::Ipv6).manage_error, "Eklenecek proxy sayısı 1-10000 olmalı");
  f.view().manage(AddressKind::Ipv6).add_count = "+5";
  f.press("proxy ekle", {"##adet-log"});
  EXPECT_TRUE(f.view().manage(AddressKind::Ipv6).manage_error.empty());
  f.run_jobs();
  ASSERT_EQ(f.rec.manages.size(), 1u);
  EXPECT_EQ(f.rec.manages[0].request.kind, ManageKind::AddProxies);
  EXPECT_EQ(f.rec.manages[0].request.count, 5u);
  EXPECT_EQ(f.rec.manages[0].kind, AddressKind::Ipv6);
  f.press("IPv6 kurulumunu sil");
  ASSERT_TRUE(f.app.confirm);
  EXPECT_EQ(f.app.confirm->kind, ConfirmKind::ConfirmUninstall);
}

// Each installation kind has its own management fields and its own refusal message: what was typed or
// refused for one set never shows on the other's panel nor goes out with the other's "Uygula".
TEST(ManagementTab, EachKindKeepsItsOwnFieldsAndMessage) {
  PageFixture f({a_server()});
  f.no_refresh_on_open();
  f.app.tab = ServerTab::Management;
  f.view().install_status = status_of({installation(false, 100, true), installation(true, 3, true)});
  f.view().shown_kind = AddressKind::Ipv6;
  f.frame();
  f.view().manage(AddressKind::Ipv6).add_count = "0";
  f.view().manage(AddressKind::Ipv6).manage_auth = ProxyAuth::Manual;
  f.view().manage(AddressKind::Ipv6).manage_user = "altı";
  f.press("proxy ekle", {"##adet-log"});
  EXPECT_EQ(f.view().manage(AddressKind::Ipv6).manage_error, "Eklenecek proxy sayısı 1-10000 olmalı");

  f.view().shown_kind = AddressKind::Ipv4;
  f.frame();
  EXPECT_TRUE(f.view().manage(AddressKind::Ipv4).manage_error.empty());
  f.press("Uygula", {"##kimlik-beyaz"});
  f.run_jobs();
  ASSERT_EQ(f.rec.manages.size(), 1u);
  EXPECT_EQ(f.rec.manages[0].kind, AddressKind::Ipv4);
  EXPECT_EQ(f.rec.manages[0].request.kind, ManageKind::SetAuth);
  EXPECT_EQ(f.rec.manages[0].request.auth.kind, ProxyAuth::Random);  // the IPv4 fields, not the IPv6 ones
  EXPECT_EQ(f.view().manage(AddressKind::Ipv6).manage_error, "Eklenecek proxy sayısı 1-10000 olmalı");
  EXPECT_EQ(f.view().manage(AddressKind::Ipv6).manage_user, "altı");
}

// The search filters while its field is shown (more than six servers); with six or fewer a text left
// in it filters nothing, and it filters again once the field is back.
TEST(ServerList, SearchFiltersOnlyWhileItsFieldIsShown) {
  std::vector<Server> servers;
  for (int i = 1; i <= 7; ++i)
    servers.push_back(testing::server(i, i == 1 ? "Almanya-1" : fmt::format("Sunucu-{}", i), fmt::format("10.0.1.{}", i)));
  PageFixture f(servers);
  static std::vector<std::string> seen;
  set_item_observer([](const SeenItem& item) { seen.emplace_back(item.label); });
  auto rows = [&] {
    seen.clear();
    f.ui.frame([&] { server_panel(f.app); });
    std::vector<std::string> shown;
    for (const std::string& label : seen)
      if (label != "##ara" && label != "+ Ekle") shown.push_back(label);
    return shown;
  };
  f.app.server_search = "ALMANYA";
  EXPECT_EQ(rows(), std::vector<std::string>{"Almanya-1"});
  f.app.store.servers.pop_back();
  EXPECT_EQ(rows().size(), 6u);
  EXPECT_EQ(f.app.server_search, "ALMANYA");  // kept for when the field returns
  f.app.store.servers.push_back(servers.back());
  EXPECT_EQ(rows(), std::vector<std::string>{"Almanya-1"});
  set_item_observer(nullptr);
}

TEST(ServerList, AddButtonUsesAFreshIdEachTime) {
  PageFixture f({a_server()});
  f.ui.frame([&] { server_panel(f.app); });
  ImGuiWindow* w = window_named("##test");
  ASSERT_NE(w, nullptr);
  const uint64_t before = f.app.store.next_id;
  for (int i = 0; i < 2; ++i) {
    ImGui::ActivateItem(item_id(w, {}, "+ Ekle"));
    f.ui.frame([&] { server_panel(f.app); });
    f.ui.frame([&] { server_panel(f.app); });
  }
  ASSERT_TRUE(f.app.server_dialog);
  EXPECT_EQ(f.app.server_dialog->server.id, before + 1);
  EXPECT_EQ(f.app.store.next_id, before + 2);
  EXPECT_EQ(f.app.store.servers.size(), 1u);
}

TEST(ServerDialogWindow, KeepsItsNaturalHeight) {
  ImGuiHarness ui;
  for (AuthMethod method : {AuthMethod::Password, AuthMethod::Key}) {
    ServerForm form{new_server(1), "", false, false, {}};
    form.server.method = method;
    form.server.host_key = "SHA256:abc";
    ImVec2 size;
    for (int i = 0; i < 6; ++i)
      ui.frame(
          [&] {
            if (!ImGui::IsPopupOpen("##d")) ImGui::OpenPopup("##d");
            if (ImGui::BeginPopupModal("##d", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize)) {
              server_dialog_body(form, [] { return std::optional<std::string>(); });
              size = ImGui::GetWindowSize();
              ImGui::EndPopup();
            }
          },
          false);
    EXPECT_LT(size.y, 560.0f) << static_cast<int>(method);
    EXPECT_LT(size.x, 640.0f);
  }
}

TEST(ServerDialogWindow, KeyFileReplacesTheKeyOrShowsWhyNot) {
  ImGuiHarness ui;
  const std::string good = ::testing::TempDir() + "/sayfa-anahtar-iyi";
  const std::string bad = ::testing::TempDir() + "/sayfa-anahtar-kotu";
  std::ofstream(good) << "PuTTY-User-Key-File-3: ssh-ed25519\n";
  std::ofstream(bad) << "\xc3\x28";
  ServerForm form{new_server(1), "", true, false, {}};
  form.server.method = AuthMethod::Key;
  form.server.key = "eski";
  std::optional<std::string> answer;
  int opened = 0;
  const OpenDialog open = [&] {
    ++opened;
    return answer;
  };
  auto draw = [&] {
    if (!ImGui::IsPopupOpen("##d")) ImGui::OpenPopup("##d");
    if (ImGui::BeginPopupModal("##d", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize)) {
      server_dialog_body(form, open);
      ImGui::EndPopup();
    }
  };
  ui.frame(draw, false);
  auto press = [&] {
    ImGuiWindow* w = window_named("##d");
    ASSERT_NE(w, nullptr);
    ImGui::ActivateItem(item_id(w, {"##sunucu-formu"}, "Dosyadan seç…"));
    ui.frame(draw, false);
    ui.frame(draw, false);
  };
  press();  // cancelled: nothing changes
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(form.server.key, "eski");
  EXPECT_TRUE(form.error.empty());
  answer = bad;
  press();
  EXPECT_EQ(form.server.key, "eski");
  EXPECT_TRUE(form.error.starts_with("Anahtar dosyası okunamadı: ")) << form.error;
  answer = good;
  press();
  EXPECT_EQ(form.server.key, "PuTTY-User-Key-File-3: ssh-ed25519\n");
  EXPECT_EQ(opened, 3);
}

}  // namespace
}  // namespace qj
