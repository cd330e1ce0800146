// The central panel: the banner, the welcome page, or the selected server's page with its header, status
// chips, tab bar and the body of the selected tab. The page's buttons only collect requests; they are
// handed to the dispatcher after the body is drawn.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/topbar.hpp"
#include "app/ui.hpp"
#include "pages/pages.hpp"
#include "pages/tabs.hpp"

namespace qj {

// ---- layout helpers ----

// Inside a card the pushed item width is the card's inner width, which ends before the window's edge.
static float inner_width() {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (ImGui::GetCurrentWindow()->DC.ItemWidthStack.Size == 0) return avail;
  return std::min(avail, ImGui::CalcItemWidth());
}

FlowRow::FlowRow() { right_ = ImGui::GetCursorScreenPos().x + inner_width(); }

void FlowRow::next(float width) {
  if (!first_) {
    const float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
    if (x + width <= right_) ImGui::SameLine();
  }
  first_ = false;
}

float text_width(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

float button_width(std::string_view text) { return text_width(text) + ImGui::GetStyle().FramePadding.x * 2; }

float pill_width(std::string_view text) {
  ImFont* font = font_for(FontFamily::Proportional, 12.5f);
  return font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, text.data(), text.data() + text.size()).x + 18.0f;
}

float hint_width(std::string_view text) {
  ImFont* font = font_for(FontFamily::Proportional, 12.5f);
  return font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, text.data(), text.data() + text.size()).x;
}

void hint_inline(std::string_view text) {
  FontScope font(FontFamily::Proportional, 12.5f);
  ImGui::AlignTextToFramePadding();
  coloured_text(text, kHintColour, false);
}

void coloured_inline(std::string_view text, Rgba colour) {
  ImGui::AlignTextToFramePadding();
  coloured_text(text, colour, false);
}

bool text_field(const char* id, std::string& value, float width, const char* hint_text, ImGuiInputTextFlags flags) {
  if (width > 0) ImGui::SetNextItemWidth(width);
  const bool changed =
      hint_text ? ImGui::InputTextWithHint(id, hint_text, &value, flags) : ImGui::InputText(id, &value, flags);
  observe_item(id);
  return changed;
}

void framed(const std::function<void(float)>& content, bool border, std::optional<Rgba> fill) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The frame is drawn after the content (its height is known only then) but must lie below it.
  ImDrawListSplitter splitter;
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  const float margin = 8.0f;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(2 * margin + 1.0f, inner_width());
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  content(width - 2 * margin);
  ImGui::EndGroup();
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + margin);
  splitter.SetCurrentChannel(dl, 0);
  if (fill) dl->AddRectFilled(start, end, to_u32(*fill), 8.0f);
  if (border) dl->AddRect(start, end, to_u32(style_values(dark_theme()).frame_border), 8.0f, 0, 1.0f);
  splitter.Merge(dl);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
}

namespace {

// A group centred in the space left, from its width in the previous frame (ImGui knows a group's width
// only after it is drawn).
template <class Fn>
void centred_group(const char* id, Fn&& draw) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id);
  const float width = storage->GetFloat(key, 0.0f);
  const float avail = ImGui::GetContentRegionAvail().x;
  if (width > 0 && width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
  ImGui::BeginGroup();
  draw();
  ImGui::EndGroup();
  storage->SetFloat(key, ImGui::GetItemRectSize().x);
}

void onboarding_steps() {
  const char* titles[] = {"1 · Sunucu ekleyin", "2 · Kurulumu yapın", "3 · Proxyleri kullanın"};
  const char* texts[] = {
      "Sol üstteki \"+ Ekle\" ile sunucunuzun IP adresini, SSH portunu ve root şifresini (ya da SSH anahtarını) girin.",
      "Kurulum sekmesinde \"Sunucudaki IP'leri bul\" ile adresleri otomatik doldurun, ayarları seçip kurulumu başlatın.",
      "Proxyler sekmesinden listeyi kopyalayın ya da .txt olarak kaydedin, tek tıkla test edin; Yönetim sekmesinden "
      "değiştirin."};
  if (ImGui::BeginTable("##adimlar", 3, ImGuiTableFlags_SizingStretchSame)) {
    for (int i = 0; i < 3; ++i) {
      ImGui::TableNextColumn();
      card([&] { section(titles[i], texts[i]); });
    }
    ImGui::EndTable();
  }
}

void welcome_page(App& app) {
  space(40.0f);
  centred_group("##hosgeldin", [] { welcome_heading(); });
  onboarding_steps();
  space(16.0f);
  centred_group("##ilk-sunucu", [&] { onboarding_intro(app); });
}

void server_header_info(const Server& server, const ServerView& view) {
  bold_text(page_title(server), 21.0f);
  std::string line = fmt::format("{}@{}:{}", server.user, server.host, server.port);
  if (!view.system_text.empty()) line += fmt::format(" · {}", view.system_text);
  hint(line);
}

void server_header_buttons(bool busy, Pending& pending) {
  // Laid out from the right edge leftwards: "Listeden sil" sits at the far right.
  const float sp = ImGui::GetStyle().ItemSpacing.x;
  const float total = button_width("Bağlantıyı test et") + button_width("Durumu yenile") + button_width("Düzenle") +
                      button_width("Listeden sil") + 3 * sp;
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - total));
  if (primary_button("Bağlantıyı test et", !busy)) pending.push_back(action::TestConnection{});
  ImGui::SameLine();
  if (button("Durumu yenile", !busy)) pending.push_back(action::RefreshStatus{});
  ImGui::SameLine();
  if (button("Düzenle")) pending.push_back(action::EditServer{});
  ImGui::SameLine();
  if (button("Listeden sil", !busy)) pending.push_back(action::AskRemoveServer{});
}

void server_header(const Server& server, const ServerView& view, bool busy, Pending& pending) {
  ImGui::BeginGroup();
  server_header_info(server, view);
  ImGui::EndGroup();
  server_header_buttons(busy, pending);
}

void status_chips(const InstallStatus& status) {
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
  if (status.rotation != 0) {
    const std::string text = fmt::format("Rotasyon {} dk", status.rotation);
    row.next(pill_width(text));
    pill(text, Rgba{37, 99, 235, 255});
  }
  if (!status.load.empty()) {
    const std::string text =
        fmt::format("Yük: {} · Bellek: {} MB · Açık: {}", status.load, status.mem, uptime_text(status.uptime));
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
  return "";
}

void tab_bar(ServerTab& tab) {
  for (int i = 0; i < 6; ++i) {
    const auto t = static_cast<ServerTab>(i);
    const bool selected = t == tab;
    if (i > 0) ImGui::SameLine();
    ImGui::PushID(i);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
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
    ImGui::PopStyleColor(selected ? 4 : 3);
    ImGui::PopStyleVar(2);
    ImGui::PopID();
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
  if (settle_shown_kind(kinds, view.shown_kind)) kind_selector_row(kinds, view.shown_kind);
}

void central_panel(App& app) {
  if (app.banner) coloured_text(*app.banner, kError);
  const Server* server = app.selected ? find_server(app.store, *app.selected) : nullptr;
  if (!server) {
    welcome_page(app);
    return;
  }
  const uint64_t id = server->id;
  ServerView& view = view_for(app, *server);
  if (!view.status_requested && !job_running(*app.ops.jobs, id)) {
    view.status_requested = true;
    handle_action(app, id, action::RefreshStatus{});
    server = find_server(app.store, id);
    if (!server) return;
  }
  const bool busy = job_running(*app.ops.jobs, id);
  Pending pending;

  server_header(*server, view, busy, pending);
  if (view.install_status) status_chips(*view.install_status);
  space(6.0f);
  tab_bar(app.tab);
  ImGui::Separator();
  const std::string scroll_id = fmt::format("sekme{}", id);
  if (ImGui::BeginChild(scroll_id.c_str(), ImVec2(0, 0), false)) tab_body(app.tab, *server, view, busy, pending);
  ImGui::EndChild();
  if (view.frame_wanted) {
    view.frame_wanted = false;
    request_frame_after(app, std::chrono::milliseconds(0));
  }

  for (UiAction& a : pending) {
    if (std::holds_alternative<action::Deploy>(a)) {
      app.confirm = PendingConfirm{ConfirmKind::ConfirmDeploy, id, AddressKind::Ipv6};
      continue;
    }
    handle_action(app, id, std::move(a));
  }
}

}  // namespace qj
