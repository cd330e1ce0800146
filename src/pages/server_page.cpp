// A server's page: its header with the server-wide buttons, the status chips, the tab bar and, in a
// scroll area of its own, the body of the selected tab. The page's buttons only collect requests; the
// caller hands them to the dispatcher after the page is drawn.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pages/pages.hpp"
#include "pages/tabs.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

// The four buttons' width with the gaps between them, as server_header_buttons lays them out.
float header_buttons_width() {
  // Three gaps for four buttons. The labels must match those in server_header_buttons, or the
  // title room and the button start disagree.
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  return button_width("Bağlantıyı test et") + button_width("Durumu yenile") + button_width("Düzenle") +
         button_width("Listeden sil") + 3 * sp;
}

// The title is shortened with "…" so that a long server name ends before the buttons on its row.
void server_header_info(const Server& server, const ServerView& view) {
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  // Room left for the title, e.g. right edge 900, buttons 420, gap 8 and cursor 16 gives 456. It
  // is clamped to zero so a narrow window never passes a negative width to fit_text.
  const float room = ImGui::GetWindowContentRegionMax().x - header_buttons_width() - sp - ImGui::GetCursorPosX();
  bold_text(fit_text(server_label(server), std::max(room, 0.0f), FontFamily::Bold, 21.0f), 21.0f);
  std::string line = fmt::format("{}@{}:{}", server.user, server.host, server.port);
  if (!view.system_text.empty()) line += fmt::format(" · {}", view.system_text);
  hint(line);
}

void server_header_buttons(bool busy, Pending& pending) {
  // Laid out from the right edge leftwards: "Listeden sil" sits at the far right.
  const float total = header_buttons_width();
  const float right = ImGui::GetWindowContentRegionMax().x;
  // SameLine with an absolute x starts the first button at right minus the total width. The max
  // keeps that x from going left of the cursor when the window is narrower than the buttons.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - total));
  if (primary_button("Bağlantıyı test et", !busy)) pending.push_back(action::TestConnection{});
  ImGui::SameLine();
  if (button("Durumu yenile", !busy)) pending.push_back(action::RefreshStatus{});
  ImGui::SameLine();
  // Unlike the other three, "Düzenle" stays enabled while busy.
  if (button("Düzenle")) pending.push_back(action::EditServer{});
  ImGui::SameLine();
  if (button("Listeden sil", !busy)) pending.push_back(action::AskRemoveServer{});
}

void server_header(const Server& server, const ServerView& view, bool busy, Pending& pending) {
  // The group makes the title and the connection line one item, so the following SameLine puts the
  // buttons beside both lines.
  ImGui::BeginGroup();
  server_header_info(server, view);
  ImGui::EndGroup();
  server_header_buttons(busy, pending);
}

void status_chips(const InstallStatus& status) {
  // Each chip's width goes to row.next before the chip is drawn.
  FlowRow row;
  for (const Installation& inst : status.installations) {
    const std::string text = install_chip_text(inst);
    row.next(pill_width(text));
    pill(text, inst.running ? kSuccess : kCancelledColour);
  }
  if (status.installations.empty()) {
    // A login that cannot look into the installation folders does not know that there is none.
    const char* text = status.hidden ? "Kurulumlar görülemiyor" : "Kurulum yok";
    row.next(pill_width(text));
    pill(text, kHintColour);
  }
  // A rotation of 0 means off, and then no chip is drawn.
  if (status.rotation != 0) {
    const std::string text = fmt::format("Rotasyon {} dk", status.rotation);
    row.next(pill_width(text));
    pill(text, Rgba{37, 99, 235, 255});
  }
  if (!status.load.empty()) {
    const std::string text =
        fmt::format("Yük: {} · Bellek: {} MB · Açık: {}", status.load, status.mem, uptime_text(status.uptime));
    // The load line is drawn as small text rather than a pill, so it is measured with hint_width.
    row.next(hint_width(text));
    FontScope font(FontFamily::Proportional, 12.5f);
    coloured_text(text, kHintColour, false);
  }
}

const char* tab_label(ServerTab tab) {
  switch (tab) {
    case ServerTab::General: return "Genel";
    case ServerTab::Setup: return "Kurulum";
    case ServerTab::Proxies: return "Proxyler";
    case ServerTab::Management: return "Yönetim";
    case ServerTab::ConnectionLogs: return "Loglar";
    case ServerTab::Terminal: return "Terminal";
  }
  // Reached only for values outside the six enumerators.
  return "";
}

void tab_bar(ServerTab& tab) {
  // The loop casts 0..5 to ServerTab, so it relies on the six tabs being those values in this
  // order.
  for (int i = 0; i < 6; ++i) {
    const auto t = static_cast<ServerTab>(i);
    const bool selected = t == tab;
    if (i > 0) ImGui::SameLine();
    ImGui::PushID(i);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    // The selected tab gets a tinted fill and keeps that fill on hover, so it does not flash. The
    // others are transparent until hovered.
    const ImVec4 fill = selected ? to_vec4(unpremultiply(Rgba{3, 10, 31, 31})) : ImVec4(0, 0, 0, 0);
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, selected ? fill : ImGui::GetStyleColorVec4(ImGuiCol_FrameBgHovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    if (selected) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(Rgba{14, 63, 199, 255}));
    bool clicked = false;
    {
      FontScope font(selected ? FontFamily::Bold : FontFamily::Proportional, 14.5f);
      clicked = ImGui::Button(tab_label(t));
      observe_item(tab_label(t));
    }
    // The text colour is pushed only for the selected tab, hence 4 pops against 3. Both places
    // must change together.
    ImGui::PopStyleColor(selected ? 4 : 3);
    ImGui::PopStyleVar(2);
    ImGui::PopID();
    // The new tab is set after the pops, so this iteration pushed and popped with the same
    // `selected` value.
    if (clicked) tab = t;
  }
}

void tab_body(ServerTab tab, const Server& server, ServerView& view, bool busy, Pending& pending) {
  switch (tab) {
    case ServerTab::General: general_tab(server, view, busy, pending); break;
    case ServerTab::Setup: setup_tab(view, busy, pending); break;
    case ServerTab::Proxies: proxies_tab(server, view, busy, pending); break;
    case ServerTab::Management: management_tab(server, view, busy, pending); break;
    case ServerTab::ConnectionLogs: logs_tab(server, view, busy, pending); break;
    case ServerTab::Terminal: terminal_tab(view, busy, pending); break;
  }
}

}  // namespace

// The "##tur" suffix gives each selectable its own ID while only the kind's word is shown. A click
// makes that kind the shown one.
void kind_selector_row(const std::vector<AddressKind>& kinds, AddressKind& shown) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Kurulum:");
  for (AddressKind k : kinds) {
    ImGui::SameLine();
    const std::string_view word = kind_word(k);
    const std::string id = fmt::format("{}##tur", word);
    if (selectable(id.c_str(), shown == k, text_width(word))) shown = k;
  }
}

void kind_selector(ServerView& view, const Server& server) {
  const std::vector<AddressKind> kinds = kinds_present(view, server);
  // With exactly one kind, settle_shown_kind sets it as shown and no row is drawn; with none,
  // `shown` is left as it was.
  if (settle_shown_kind(kinds, view.shown_kind)) kind_selector_row(kinds, view.shown_kind);
}

float server_page(const Server& server, ServerView& view, ServerTab& tab, bool busy, Pending& pending) {
  server_header(server, view, busy, pending);
  if (view.install_status) status_chips(*view.install_status);
  space(6.0f);
  tab_bar(tab);
  ImGui::Separator();
  // The screen y where the tab body begins is taken before the child opens and is returned to the
  // caller.
  const float body_top = ImGui::GetCursorScreenPos().y;
  // The child's ID includes the server id, so ImGui keeps a separate scroll position for each
  // server's body.
  const std::string scroll_id = fmt::format("sekme{}", server.id);
  if (ImGui::BeginChild(scroll_id.c_str(), ImVec2(0, 0), false)) tab_body(tab, server, view, busy, pending);
  // EndChild is called whether or not BeginChild returned true, as ImGui requires.
  ImGui::EndChild();
  return body_top;
}

// ---- rules (read by the tests without a window) ----

std::string uptime_text(uint64_t seconds) {
  // From a day on, minutes are dropped: 90061 s gives "1 gün 1 sa". Below a day, 3723 s gives "1
  // sa 2 dk".
  if (seconds >= 86400) return fmt::format("{} gün {} sa", seconds / 86400, (seconds % 86400) / 3600);
  return fmt::format("{} sa {} dk", seconds / 3600, (seconds % 3600) / 60);
}

std::string install_chip_text(const Installation& inst) {
  return fmt::format("{}: {} · {} proxy", kind_word(installation_kind(inst)),
                     inst.running ? "çalışıyor" : "durdurulmuş", inst.count);
}

std::vector<AddressKind> kinds_present(const ServerView& view, const Server& server) {
  std::vector<AddressKind> kinds;
  auto add = [&](AddressKind k) {
    // Linear search keeps the first-seen order and drops repeats.
    if (std::ranges::find(kinds, k) == kinds.end()) kinds.push_back(k);
  };
  if (view.install_status)
    for (const Installation& inst : view.install_status->installations) add(installation_kind(inst));
  for (const SavedList& list : server.lists) add(list.kind);
  return kinds;
}

bool settle_shown_kind(const std::vector<AddressKind>& kinds, AddressKind& shown) {
  // An empty list leaves `shown` untouched. A single kind is forced as shown, so a stale choice
  // cannot survive.
  if (kinds.empty()) return false;
  if (kinds.size() == 1) {
    shown = kinds.front();
    return false;
  }
  return true;
}

}  // namespace qj
