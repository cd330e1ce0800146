// The server list on the left: "Sunucular" with "+ Ekle", the search box from seven servers on, and one
// row per server with its status dot, label, spinner while a job runs, and address with status word.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pages/pages.hpp"
#include "pages/unicode.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

// True when "+ Ekle" was pressed.
bool server_panel_header() {
  ImGui::AlignTextToFramePadding();
  bold_text("Sunucular", 15.0f);
  ImGui::SameLine();
  const float w = ImGui::CalcTextSize("+ Ekle").x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  return primary_button("+ Ekle");
}

// One row; true when it was clicked (or activated from the keyboard).
bool server_row(const Server& server, const ServerView* view, bool selected, bool running) {
  const StatusWord word = status_word(view);
  ImGui::PushID(static_cast<int>(server.id));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 pad(10.0f, 8.0f);
  // Row height: the bold title line and the hint line with the spacing between them.
  const float title_h = font_for(FontFamily::Bold, 14.5f)->FontSize;
  const float hint_h = font_for(FontFamily::Proportional, 12.5f)->FontSize;
  const float height = pad.y * 2 + title_h + 3.0f + hint_h;
  const bool clicked = ImGui::InvisibleButton("##satir", ImVec2(std::max(1.0f, width), height));
  observe_item(server_label(server));
  const ImVec2 end(start.x + width, start.y + height);
  if (selected) {
    dl->AddRectFilled(start, end, to_u32(Rgba{23, 87, 255, 33}), 8.0f);
    dl->AddRect(start, end, to_u32(Rgba{23, 87, 255, 128}), 8.0f, 0, 1.0f);
  } else if (ImGui::IsItemHovered()) {
    dl->AddRectFilled(start, end, ImGui::GetColorU32(ImGuiCol_FrameBgHovered), 8.0f);
  }
  // Title line: dot, label, spinner.
  float x = start.x + pad.x;
  const float y = start.y + pad.y;
  dl->AddCircleFilled(ImVec2(x + 5.0f, y + title_h * 0.5f), 4.5f, to_u32(word.colour));
  x += 10.0f + ImGui::GetStyle().ItemSpacing.x;
  const std::string label = server_label(server);
  ImFont* bold = font_for(FontFamily::Bold, 14.5f);
  const float label_w = std::max(0.0f, end.x - pad.x - x - (running ? 20.0f : 0.0f));
  dl->PushClipRect(ImVec2(x, start.y), ImVec2(x + label_w, end.y), true);
  dl->AddText(bold, bold->FontSize, ImVec2(x, y), ImGui::GetColorU32(ImGuiCol_Text), label.c_str());
  dl->PopClipRect();
  const float drawn_w = std::min(label_w, bold->CalcTextSizeA(bold->FontSize, 1e9f, 0.0f, label.c_str()).x);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  if (running) {
    ImGui::SetCursorScreenPos(ImVec2(x + drawn_w + ImGui::GetStyle().ItemSpacing.x, y + (title_h - 12.0f) * 0.5f));
    spinner(12.0f, kAccent);
  }
  // Second line.
  const std::string line = fmt::format("{}:{} · {}", server.host, server.port, word.text);
  ImFont* small = font_for(FontFamily::Proportional, 12.5f);
  dl->PushClipRect(start, ImVec2(end.x - pad.x, end.y), true);
  dl->AddText(small, small->FontSize, ImVec2(start.x + pad.x, y + title_h + 3.0f), to_u32(kHintColour), line.c_str());
  dl->PopClipRect();
  ImGui::SetCursorScreenPos(after);
  ImGui::PopID();
  return clicked;
}

std::optional<uint64_t> server_list(const std::vector<Server>& servers, const std::map<uint64_t, ServerView>& views,
                                    std::optional<uint64_t> selected, const std::vector<uint64_t>& running,
                                    const std::string& key) {
  std::optional<uint64_t> clicked;
  if (servers.empty()) {
    space(20.0f);
    hint("Henüz sunucu eklenmedi.\n\"+ Ekle\" ile sunucunuzun IP adresi\nve SSH bilgilerini girin.");
    return clicked;
  }
  for (const Server& s : servers) {
    if (!key.empty() && !server_matches_search(s, key)) continue;
    auto it = views.find(s.id);
    const bool busy = std::ranges::find(running, s.id) != running.end();
    if (server_row(s, it == views.end() ? nullptr : &it->second, selected == s.id, busy)) clicked = s.id;
    space(2.0f);
  }
  return clicked;
}

}  // namespace

ServerListOutcome server_list_panel(const std::vector<Server>& servers, const std::map<uint64_t, ServerView>& views,
                                    std::optional<uint64_t> selected, const std::vector<uint64_t>& running,
                                    std::string& search) {
  ServerListOutcome out;
  space(8.0f);
  out.add = server_panel_header();
  // The search filters only while its field is shown: with six servers or fewer a text left from before
  // would hide servers with no field left to clear it. The text itself is kept for when the field returns.
  const bool search_shown = servers.size() > 6;
  if (search_shown) {
    ImGui::SetNextItemWidth(-1.0f);
    ImGui::InputTextWithHint("##ara", "Ara…", &search);
    observe_item("##ara");
  }
  space(4.0f);
  const std::string key = search_shown ? lower_unicode(search) : std::string();
  if (ImGui::BeginChild("##sunucu-listesi", ImVec2(0, 0), false))
    out.clicked = server_list(servers, views, selected, running, key);
  ImGui::EndChild();
  return out;
}

// ---- rules (read by the tests without a window) ----

StatusWord status_word(const ServerView* view) {
  if (!view || !view->install_status) return {"durum bilinmiyor", kHintColour};
  const auto& insts = view->install_status->installations;
  if (insts.empty() && view->install_status->hidden) return {"kurulumlar görülemiyor", kHintColour};
  if (insts.empty()) return {"kurulum yok", kHintColour};
  if (std::ranges::any_of(insts, [](const Installation& i) { return i.running; })) {
    uint64_t total = 0;
    for (const Installation& i : insts) total += i.count;
    return {fmt::format("çalışıyor · {} proxy", total), kSuccess};
  }
  return {"durdurulmuş", kCancelledColour};
}

bool server_matches_search(const Server& server, std::string_view key) {
  if (key.empty()) return true;
  if (lower_unicode(server_label(server)).find(key) != std::string::npos) return true;
  return server.host.find(key) != std::string::npos;
}

}  // namespace qj
