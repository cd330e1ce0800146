// "Yönetim": changes to an existing installation of the shown kind. Every typed value is checked here
// first; a refused value shows one red message instead of sending anything.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <string>

#include "pages/tab_manage_model.hpp"
#include "pages/tabs.hpp"
#include "remote/markers.hpp"
#include "remote/spec.hpp"
#include "ui/layout.hpp"
#include "ui/text.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

// The fill of the rotation-interval pill.
constexpr Rgba kBlue{37, 99, 235, 255};

// What the cards of one frame share: the installation, its kind, the busy flag, the pending list and the
// frame's failure text.
struct ManageFrame {
  const Installation& inst;
  AddressKind kind;
  bool busy;
  Pending& pending;
  ManageForm& form;  // the fields of this kind
  // This frame's refusal text. It stays empty when every pressed button's value passed its check.
  std::string failure;
  // The row that this frame's refusal belongs to, read at the end of management_tab.
  ManageRow failure_at = ManageRow::None;

  // Service requests from this page carry the same 500 argument as the other tabs.
  void service(ServiceAction code) { pending.push_back(action::Service{static_cast<uint32_t>(code), 500, kind}); }
  void manage(ManageRequest request) { pending.push_back(action::Manage{std::move(request), kind}); }
  template <class T>
  bool ok(const std::expected<T, std::string>& checked, ManageRow row) {
    if (checked) return true;
    failure = checked.error();
    failure_at = row;
    return false;
  }
  // The stored message, under the row it belongs to; a new one is scrolled into view when its last line
  // would be out of sight.
  void refusal(ManageRow row) {
    // Nothing is drawn unless the stored message belongs to this row.
    if (form.manage_error.empty() || form.manage_error_at != row) return;
    coloured_text(form.manage_error, kError);
    if (!form.reveal_error) return;
    // The flag is cleared on first draw, so a new message scrolls the view only once.
    form.reveal_error = false;
    const ImVec2 end = ImGui::GetItemRectMax();
    // This tests a 1 px rectangle at the message's bottom-right corner. If it is hidden, the view
    // scrolls so that point sits at the bottom edge.
    if (!ImGui::IsRectVisible(ImVec2(end.x - 1.0f, end.y - 1.0f), end)) ImGui::SetScrollHereY(1.0f);
  }
};

// Only the kind is set; every other request field keeps its default.
ManageRequest request_of(ManageKind kind) {
  ManageRequest r;
  r.kind = kind;
  return r;
}

void no_installation_note(const ServerView& view, AddressKind kind) {
  if (!view.install_status) hint("Önce sunucu durumunu okuyun (\"Durumu yenile\").");
  else label(fmt::format("Bu sunucuda {} kurulumu yok. Kurulum sekmesinden kurabilirsiniz.", kind_word(kind)));
}

void service_card(ManageFrame& f) {
  bold_text(fmt::format("{} servisi", kind_word(f.kind)), 15.5f);
  ImGui::SameLine();
  if (f.inst.running) pill("Çalışıyor", kSuccess);
  else pill("Durdurulmuş", kCancelledColour);
  hint(fmt::format("{} proxy · {} · {}", f.inst.count, meta_is_socks(f.inst) ? "SOCKS5" : "HTTP",
                   auth_label_from_meta(f.inst)));
  space(2.0f);
  FlowRow row;
  row.next(button_width("Başlat"));
  // Start is enabled only when stopped and stop only when running. Restart and refresh need only
  // that nothing is busy.
  if (primary_button("Başlat", !f.busy && !f.inst.running)) f.service(ServiceAction::Start);
  row.next(button_width("Durdur"));
  if (button("Durdur", !f.busy && f.inst.running)) f.service(ServiceAction::Stop);
  row.next(button_width("Yeniden başlat"));
  if (button("Yeniden başlat", !f.busy)) f.service(ServiceAction::Restart);
  row.next(button_width("Listeyi yenile"));
  if (button("Listeyi yenile", !f.busy)) f.service(ServiceAction::Refresh);
}

void auth_card(ManageFrame& f) {
  section_heading("Kimlik doğrulama");
  hint(current_auth_text(f.inst));
  auth_editor(f.form.manage_auth, f.form.manage_user, f.form.manage_pass, nullptr, "yonetim");
  // auth_apply_row
  if (primary_button("Uygula", !f.busy)) {
    // A SetAuth request is queued only when the check returns a plan. Otherwise the error goes to
    // the Auth row.
    auto plan = check_manage_auth(f.form.manage_auth, f.form.manage_user, f.form.manage_pass);
    if (f.ok(plan, ManageRow::Auth)) {
      ManageRequest r = request_of(ManageKind::SetAuth);
      r.auth = *plan;
      f.manage(std::move(r));
    }
  }
  ImGui::SameLine();
  // Password renewal is enabled only when can_renew_passwords allows it for this installation.
  if (button("Şifreleri yenile", !f.busy && can_renew_passwords(f.inst))) f.manage(request_of(ManageKind::RenewPasswords));
  // AllowWhenDisabled lets the tooltip explain the button even while it is greyed out.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("Rastgele modda tüm şifreler yeniden üretilir");
  f.refusal(ManageRow::Auth);
}

void whitelist_card(ManageFrame& f) {
  section_heading("IP beyaz listesi");
  const std::string current = meta_value(f.inst, "WHITELIST");
  // An empty WHITELIST value is shown as an empty list.
  hint(current.empty() ? std::string("Liste boş") : fmt::format("İzinli: {}", current));
  text_field("##beyaz-liste", f.form.manage_whitelist, -1.0f, "IP'ler (virgülle)");
  if (primary_button("Ekle", !f.busy)) {
    auto ips = parse_whitelist(f.form.manage_whitelist);
    if (f.ok(ips, ManageRow::Whitelist)) {
      ManageRequest r = request_of(ManageKind::WhitelistAdd);
      r.ips = *ips;
      f.manage(std::move(r));
    }
  }
  ImGui::SameLine();
  // Clearing the list is sent straight away, with no check or confirmation.
  if (button("Listeyi temizle", !f.busy)) f.manage(request_of(ManageKind::WhitelistClear));
  f.refusal(ManageRow::Whitelist);
  hint("Beyaz liste etkinken yalnız bu IP'ler şifresiz bağlanabilir. Listeyi temizlemek kimlik doğrulamayı "
       "\"Şifresiz\" yapar; ardından yukarıdan yeniden ayarlayın.");
}

void proxy_count_card(ManageFrame& f) {
  section_heading("Proxy ekle / sil");
  // add_proxies_row
  if (f.kind == AddressKind::Ipv4) {
    text_field("##ip-ekle", f.form.add_ip, 140.0f, "IPv4 adresi");
    ImGui::SameLine();
    if (primary_button("IP ekle", !f.busy)) {
      auto address = check_add_ip(f.form.add_ip);
      if (f.ok(address, ManageRow::Add)) {
        ManageRequest r = request_of(ManageKind::AddIp);
        r.address = *address;
        f.manage(std::move(r));
      }
    }
  } else {
    text_field("##ekle-adet", f.form.add_count, 70.0f);
    ImGui::SameLine();
    if (primary_button("proxy ekle", !f.busy)) {
      auto n = check_add_count(f.form.add_count);
      if (f.ok(n, ManageRow::Add)) {
        ManageRequest r = request_of(ManageKind::AddProxies);
        r.count = *n;
        f.manage(std::move(r));
      }
    }
  }
  f.refusal(ManageRow::Add);
  // delete_proxies_row
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Son");
  ImGui::SameLine();
  text_field("##sil-adet", f.form.delete_count, 70.0f);
  ImGui::SameLine();
  if (button("proxy'yi sil", !f.busy)) {
    // The delete count is checked against the installation's current proxy count.
    auto n = check_delete_count(f.form.delete_count, f.inst.count);
    if (f.ok(n, ManageRow::Delete)) {
      ManageRequest r = request_of(ManageKind::DeleteLast);
      r.count = *n;
      f.manage(std::move(r));
    }
  }
  f.refusal(ManageRow::Delete);
  // port_change_row
  if (f.kind == AddressKind::Ipv4) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Başlangıç portu");
    ImGui::SameLine();
    text_field("##port", f.form.port_text, 80.0f);
    ImGui::SameLine();
    if (button("Değiştir", !f.busy)) {
      auto port = check_port(f.form.port_text);
      if (f.ok(port, ManageRow::Port)) {
        ManageRequest r = request_of(ManageKind::SetPort);
        r.port = *port;
        f.manage(std::move(r));
      }
    }
    ImGui::SameLine();
    hint_inline(fmt::format("şu an {}", meta_value(f.inst, "PORT")));
    f.refusal(ManageRow::Port);
  }
}

void log_rotation_card(ManageFrame& f, ServerView& view) {
  section_heading("Log kaydı");
  // log_toggle_row
  const bool log_on = meta_log_on(f.inst);
  pill(log_on ? "Açık" : "Kapalı", log_on ? kSuccess : kHintColour);
  ImGui::SameLine();
  // The request asks for the opposite of the current LOG state.
  if (button(log_on ? "Kapat" : "Aç", !f.busy)) {
    ManageRequest r = request_of(ManageKind::SetLog);
    r.log_on = !log_on;
    f.manage(std::move(r));
  }
  // The rotation section is drawn only for IPv6.
  if (f.kind != AddressKind::Ipv6) return;
  space(6.0f);
  section_heading("IP rotasyonu");
  // With no status read, rotation is treated as 0, so the section shows it as off.
  const uint32_t m = view.install_status ? view.install_status->rotation : 0;
  // rotation_state_row
  if (m != 0) pill(fmt::format("{} dakikada bir", m), kBlue);
  else pill("Kapalı", kHintColour);
  if (view.rotation_info && view.rotation_info->last) {
    ImGui::SameLine();
    hint_inline(fmt::format("son yenileme: {}", relative_time(*view.rotation_info->last)));
  }
  // rotation_controls_row
  ImGui::PushID("rotasyon");
  text_field("##dakika", f.form.rotation_text, 45.0f);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("dk");
  ImGui::SameLine();
  if (primary_button(m == 0 ? "Aç" : "Güncelle", !f.busy)) {
    auto minutes = check_rotation(f.form.rotation_text);
    if (f.ok(minutes, ManageRow::Rotation)) {
      ManageRequest r = request_of(ManageKind::SetRotation);
      r.minutes = *minutes;
      f.manage(std::move(r));
    }
  }
  ImGui::SameLine();
  // "Kapat" is enabled only while rotation is on.
  if (button("Kapat", !f.busy && m != 0)) f.manage(request_of(ManageKind::RotationOff));
  f.refusal(ManageRow::Rotation);
  // rotation_now_row
  if (button("Şimdi döndür", !f.busy)) f.manage(request_of(ManageKind::RotateNow));
  ImGui::SameLine();
  if (button("Son yenileme zamanı", !f.busy)) f.service(ServiceAction::RotationStatus);
  ImGui::PopID();
}

void danger_zone_section(ManageFrame& f) {
  section_heading("Tehlikeli bölge");
  if (danger_button(fmt::format("{} kurulumunu sil", kind_word(f.kind)), !f.busy))
    f.pending.push_back(action::AskUninstall{f.kind});
  ImGui::SameLine();
  hint_inline("Servis durdurulur, yapılandırma ve proxy listesi sunucudan silinir.");
}

// Two equal columns, each a card.
template <class A, class B>
void two_cards(const char* id, A&& left, B&& right) {
  // When BeginTable fails, neither card is drawn.
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchSame)) return;
  ImGui::TableNextColumn();
  card(left);
  ImGui::TableNextColumn();
  card(right);
  ImGui::EndTable();
}

}  // namespace

void management_tab(const Server& server, ServerView& view, bool busy, Pending& pending) {
  space(6.0f);
  kind_selector(view, server);
  const Installation* inst = find_installation(view, view.shown_kind);
  // With no installation of the shown kind, only the note card is drawn and the form is not
  // touched.
  if (!inst) {
    card([&] { no_installation_note(view, view.shown_kind); });
    return;
  }
  // The statuses may be replaced only between frames, so the installation stays valid while drawing.
  ManageForm& form = view.manage(view.shown_kind);
  // The failure text starts empty each frame.
  ManageFrame f{*inst, view.shown_kind, busy, pending, form, {}};
  card([&] { service_card(f); });
  // A message stored for the None row is shown under the service card.
  f.refusal(ManageRow::None);
  space(8.0f);
  two_cards("##kimlik-beyaz", [&] { auth_card(f); }, [&] { whitelist_card(f); });
  space(8.0f);
  two_cards("##adet-log", [&] { proxy_count_card(f); }, [&] { log_rotation_card(f, view); });
  space(8.0f);
  card([&] { danger_zone_section(f); });
  // Refusals were drawn in the cards before this point, so a failure recorded this frame first
  // appears next frame, at its row and scrolled into view.
  if (!f.failure.empty()) {
    form.manage_error_at = f.failure_at;
    form.reveal_error = true;
  }
  // The stored message is updated from this frame's failure and from whether `pending` holds any
  // request. That includes requests queued earlier in the frame, such as the header's buttons.
  apply_manage_error(form.manage_error, f.failure, !pending.empty());
}

}  // namespace qj
