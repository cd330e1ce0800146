// "Genel": the installation status last read, the service actions that fit it, the address scan and the
// user's note.

#include <imgui.h>

#include <fmt/format.h>

#include <string>

#include "pages/tabs.hpp"
#include "remote/markers.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

void status_grid(const InstallStatus& status) {
  // When BeginTable fails, the function returns without EndTable, as ImGui expects.
  if (!ImGui::BeginTable("##durum", 7, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) return;
  // The header is drawn as an ordinary row of bold text in the first row's cells, not with
  // TableHeadersRow.
  for (const char* h : {"Tip", "Durum", "Proxy", "Protokol", "Kimlik doğrulama", "Port", "Log"}) {
    ImGui::TableNextColumn();
    bold_text(h, 13.5f);
  }
  for (const Installation& inst : status.installations) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(inst.ipv4 ? "IPv4" : "IPv6");
    ImGui::TableNextColumn();
    if (inst.running) coloured_text("Çalışıyor", kSuccess, false);
    else coloured_text("Durdurulmuş", kCancelledColour, false);
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(std::to_string(inst.count).c_str());
    ImGui::TableNextColumn();
    // Any PTYPE other than "socks", including a missing one, is shown as HTTP.
    ImGui::TextUnformatted(meta_value(inst, "PTYPE") == "socks" ? "SOCKS5" : "HTTP");
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(auth_label_from_meta(inst).c_str());
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(meta_value(inst, "PORT").c_str());
    ImGui::TableNextColumn();
    // Only the exact value "on" counts as logging on.
    ImGui::TextUnformatted(meta_value(inst, "LOG") == "on" ? "Açık" : "Kapalı");
  }
  ImGui::EndTable();
}

void note_section(const Server& server) {
  section_heading("Not");
  label(server.note);
}

}  // namespace

// There are four outcomes. Nothing read gives a hint, installations give the grid, hidden
// installations give a note, and otherwise the tab offers a jump to "Kurulum".
void status_section(const ServerView& view, Pending& pending) {
  section_heading("Sunucu durumu");
  if (!view.install_status) {
    hint("Durum henüz okunmadı. \"Bağlantıyı test et\" ya da \"Durumu yenile\"ye basın.");
    return;
  }
  const InstallStatus& status = *view.install_status;
  if (!status.installations.empty()) {
    status_grid(status);
    for (const Installation& inst : status.installations) {
      // The prefix line is shown only for IPv6 installations whose IPV6 value is non-empty.
      if (inst.ipv4) continue;
      const std::string prefix = meta_value(inst, "IPV6");
      if (!prefix.empty()) hint(fmt::format("IPv6 prefix: {}/{}", prefix, meta_value(inst, "SUBNET")));
    }
    return;
  }
  // `hidden` is consulted only when the installation list is empty.
  if (status.hidden) {
    label(hidden_installations_note);
    return;
  }
  label("Bu sunucuda NERKO proxy kurulumu bulunamadı.");
  space(4.0f);
  // The tab switch is queued as a request like every other button, not applied here.
  if (primary_button("Kurulum sekmesine git")) pending.push_back(action::SelectTab{ServerTab::Setup});
}

void quick_actions_section(const ServerView& view, bool busy, Pending& pending) {
  section_heading("Hızlı işlemler");
  FlowRow row;
  auto service = [&](ServiceAction code, AddressKind kind) {
    // Every service request here carries the action code, the same 500 argument and the
    // installation's kind.
    pending.push_back(action::Service{static_cast<uint32_t>(code), 500, kind});
  };
  if (view.install_status) {
    for (const Installation& inst : view.install_status->installations) {
      const AddressKind kind = installation_kind(inst);
      const std::string_view word = kind_word(kind);
      // The running state comes from find_installation for the kind rather than from `inst`
      // itself, so the buttons follow whichever installation that lookup returns.
      const Installation* first = find_installation(view, kind);
      if (first && first->running) {
        const std::string stop = fmt::format("{} durdur", word);
        row.next(button_width(stop));
        if (button(stop, !busy)) service(ServiceAction::Stop, kind);
        const std::string restart = fmt::format("{} yeniden başlat", word);
        row.next(button_width(restart));
        if (button(restart, !busy)) service(ServiceAction::Restart, kind);
      } else {
        const std::string start = fmt::format("{} başlat", word);
        row.next(button_width(start));
        if (primary_button(start, !busy)) service(ServiceAction::Start, kind);
      }
      const std::string refresh = fmt::format("{} listesini yenile", word);
      row.next(button_width(refresh));
      if (button(refresh, !busy)) service(ServiceAction::Refresh, kind);
    }
  }
  // The scan button is offered even when no status has been read.
  row.next(button_width("Sunucudaki IP'leri bul"));
  if (button("Sunucudaki IP'leri bul", !busy)) pending.push_back(action::IpScan{});
}

void general_tab(const Server& server, ServerView& view, bool busy, Pending& pending) {
  space(6.0f);
  card([&] { status_section(view, pending); });
  space(8.0f);
  card([&] { quick_actions_section(view, busy, pending); });
  // The scan card appears only once a scan result is stored.
  if (view.scan) {
    space(8.0f);
    card([&] { server_ips_section(*view.scan, nullptr); });
  }
  if (!server.note.empty()) {
    space(8.0f);
    card([&] { note_section(server); });
  }
}

}  // namespace qj
