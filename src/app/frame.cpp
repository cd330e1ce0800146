#include "app/frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>

#include "app/app.hpp"
#include "app/console.hpp"
#include "app/panels.hpp"
#include "app/topbar.hpp"
#include "pages/pages.hpp"
#include "ui/style.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

constexpr float kTopHeight = 6.0f + 26.0f + 6.0f + 8.0f;
constexpr float kSplitter = 6.0f;

constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// ImGui has no docked panels: each area is a fixed window placed from the sizes in App.
bool begin_area(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, ImGuiWindowFlags extra = 0) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  const bool open = ImGui::Begin(id, nullptr, kAreaFlags | extra);
  ImGui::PopStyleVar(2);
  return open;
}

void edge_line(ImVec2 a, ImVec2 b) {
  ImGui::GetWindowDrawList()->AddLine(a, b, to_u32(style_values(dark_theme()).frame_border), 1.0f);
}

// A thin invisible window on a panel edge; dragging it changes `value` by the mouse movement (times
// `sign`) within [lo, hi].
void splitter(const char* id, ImVec2 pos, ImVec2 size, bool horizontal, float sign, float& value, float lo, float hi) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::Begin(id, nullptr, kAreaFlags & ~ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::InvisibleButton("##drag", size);
  if (ImGui::IsItemHovered() || ImGui::IsItemActive())
    ImGui::SetMouseCursor(horizontal ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
  if (ImGui::IsItemActive()) {
    const ImVec2 d = ImGui::GetIO().MouseDelta;
    value = std::clamp(value + sign * (horizontal ? d.x : d.y), lo, hi);
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

bool over_notices(const App& app) {
  const float* a = app.notices_area;
  return a[2] > a[0] && ImGui::IsMouseHoveringRect(ImVec2(a[0], a[1]), ImVec2(a[2], a[3]), false);
}

// True for a click outside the modal window that did not land on one of its own popups (a combo list)
// nor on a notice, or for Escape: the dismiss gesture of a modal window.
bool dismissed(const App& app) {
  ImGuiWindow* modal = ImGui::GetCurrentWindow();
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
    return true;
  if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return false;
  if (over_notices(app)) return false;
  // A click outside while one of the window's own popups is open only closes that popup.
  if (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return false;
  if (ImGui::IsMouseHoveringRect(modal->Pos, ImVec2(modal->Pos.x + modal->Size.x, modal->Pos.y + modal->Size.y), false))
    return false;
  ImGuiWindow* hovered = GImGui->HoveredWindow;
  return !(hovered && hovered != modal && (hovered->Flags & ImGuiWindowFlags_Popup));
}

// Opens the modal `id` when needed and begins it; the caller ends it when this returns true.
bool begin_modal(const char* id) {
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
  // Always: an auto-sized window has no size yet on the frame it appears, so centring once is not enough.
  ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18.0f, 16.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
  // Opaque: the dark theme's popup colour is translucent, and a dialog must hide the page behind it.
  ImVec4 fill = ImGui::GetStyleColorVec4(ImGuiCol_PopupBg);
  fill.w = 1.0f;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  const bool open = ImGui::BeginPopupModal(id, nullptr,
                                           ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                               ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  return open;
}

void server_dialog_window(App& app) {
  if (!begin_modal("##sunucu-penceresi")) return;
  DialogRequests req = server_dialog_body(*app.server_dialog, app.hooks.open_dialog);
  if (dismissed(app)) req.close = true;
  handle_server_dialog(app, req);
  if (!app.server_dialog) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void confirm_window(App& app) {
  if (!begin_modal("##onay")) return;
  const ConfirmTexts texts = confirm_texts(app, *app.confirm);
  ConfirmOutcome out = confirm_dialog_body(texts);
  if (dismissed(app)) out.cancelled = true;
  if (out.confirmed) resolve_confirm(app, true);
  else if (out.cancelled) resolve_confirm(app, false);
  if (!app.confirm) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void settings_modal(App& app) {
  if (!begin_modal("##ayarlar")) return;
  const std::string folder = app.hooks.data_dir ? app.hooks.data_dir() : std::string();
  SettingsOutcome out = settings_window(app.store.settings, folder.c_str());
  if (dismissed(app)) out.close = true;
  if (out.changed) save_and_report(app);
  if (out.close) {
    app.settings_open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// The four newest notices, newest on top, in the foreground at the window's right edge: below a server
// page's header and tab bar (whose buttons must stay in reach while a notice shows), elsewhere near the
// top. A window without a look lies over them and takes the pointer, so that a click on a notice never
// reaches what is drawn under it.
void notices_stack(App& app) {
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ImFont* font = font_for(FontFamily::Proportional, style_values(false).body_size);
  const ImVec2 vp_pos = ImGui::GetMainViewport()->Pos;
  const float right = vp_pos.x + ImGui::GetMainViewport()->Size.x - 16.0f;
  const float top = app.page_body_top ? *app.page_body_top + 8.0f : vp_pos.y + 56.0f;
  float y = top;
  int shown = 0;
  for (auto it = app.notices.rbegin(); it != app.notices.rend() && shown < 4; ++it, ++shown) {
    const Notice& n = *it;
    const char* b = n.text.data();
    const char* e = b + n.text.size();
    const ImVec2 text = font->CalcTextSizeA(font->FontSize, 1e9f, 380.0f, b, e);
    // The content column is exactly 380 points wide, whatever the text's own width.
    const float w = 380.0f + 28.0f;
    const float h = text.y + 20.0f;
    const ImVec2 p0(right - w, y);
    dl->AddRectFilled(p0, ImVec2(right, y + h), to_u32(n.ok ? kSuccess : kError), 8.0f);
    dl->AddText(font, font->FontSize, ImVec2(p0.x + 14.0f, p0.y + 10.0f), to_u32(kWhite), b, e, 380.0f);
    y += h + 6.0f;
  }
  const float w = 380.0f + 28.0f;
  const float bottom = y - 6.0f;
  app.notices_area[0] = right - w;
  app.notices_area[1] = top;
  app.notices_area[2] = right;
  app.notices_area[3] = bottom;
  ImGui::SetNextWindowPos(ImVec2(right - w, top));
  ImGui::SetNextWindowSize(ImVec2(w, bottom - top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##bildirimler", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoScrollWithMouse);
  // Above every other window, also one the user clicked after the notice came up.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace

FrameLayout frame_layout() {
  const ImGuiContext& g = *GImGui;
  FrameLayout layout;
  std::vector<uint64_t>& v = layout.values;
  const auto put = [&v](float f) { v.push_back(std::bit_cast<uint32_t>(f)); };
  const auto put_vec = [&put](ImVec2 p) {
    put(p.x);
    put(p.y);
  };
  for (const ImGuiWindow* w : g.Windows) {
    if (!w->Active && !w->WasActive) continue;
    v.push_back(w->ID);
    v.push_back((w->Active ? 1u : 0u) | (w->Hidden ? 2u : 0u) | (w->ScrollbarY ? 4u : 0u) | (w->ScrollbarX ? 8u : 0u));
    v.push_back(static_cast<uint64_t>(w->HiddenFramesCanSkipItems + w->HiddenFramesCannotSkipItems +
                                      w->AutoFitFramesX + w->AutoFitFramesY));
    put_vec(w->Pos);
    put_vec(w->Size);
    put_vec(w->ContentSize);
    put_vec(w->Scroll);
    put_vec(w->ScrollMax);
  }
  for (const ImGuiPopupData& p : g.OpenPopupStack) v.push_back(p.PopupId);
  v.push_back(g.HoveredId);
  v.push_back(g.ActiveId);
  v.push_back(g.HoveredWindow ? g.HoveredWindow->ID : 0);
  v.push_back(g.NavWindow ? g.NavWindow->ID : 0);
  put(g.DimBgRatio);
  return layout;
}

void draw_frame(App& app) {
  // 1-4: what the jobs reported, finished jobs, the clipboard, the next frames.
  apply_job_updates(app);
  announce_finished_jobs(app);
  flush_clipboard(app);
  schedule_repaints(app);

  // 5: the panels: top, left, bottom (console), centre.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 origin = vp->Pos;
  const float W = vp->Size.x;
  const float H = vp->Size.y;
  app.left_width = std::clamp(app.left_width, 220.0f, 420.0f);
  app.console_height = std::clamp(app.console_height, 120.0f, 700.0f);

  if (begin_area("##ust", origin, ImVec2(W, kTopHeight), ImVec2(12.0f, 0.0f), ImGuiWindowFlags_NoScrollbar)) {
    top_panel(app);
    edge_line(ImVec2(origin.x, origin.y + kTopHeight - 1), ImVec2(origin.x + W, origin.y + kTopHeight - 1));
  }
  ImGui::End();

  const float body_top = origin.y + kTopHeight;
  const float body_h = std::max(1.0f, H - kTopHeight);
  const float left_w = std::min(app.left_width, std::max(1.0f, W - 100.0f));
  if (begin_area("##sunucular", ImVec2(origin.x, body_top), ImVec2(left_w, body_h), ImVec2(10.0f, 0.0f),
                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    server_panel(app);
    edge_line(ImVec2(origin.x + left_w - 1, body_top), ImVec2(origin.x + left_w - 1, body_top + body_h));
  }
  ImGui::End();

  const float rest_x = origin.x + left_w;
  const float rest_w = std::max(1.0f, W - left_w);
  float central_h = body_h;
  bool console_panel_shown = false;
  if (auto snap = console_snapshot(*app.ops.jobs, app.console_job, app.selected)) {
    if (app.console_minimized) {
      const float bar_h = 4.0f + 26.0f + 4.0f + 6.0f;
      central_h = std::max(1.0f, body_h - bar_h);
      if (begin_area("##konsol-kucuk", ImVec2(rest_x, body_top + central_h), ImVec2(rest_w, bar_h), ImVec2(10.0f, 0.0f),
                     ImGuiWindowFlags_NoScrollbar)) {
        space(4.0f);
        console_bar(app, *snap);
        edge_line(ImGui::GetWindowPos(), ImVec2(ImGui::GetWindowPos().x + rest_w, ImGui::GetWindowPos().y));
      }
      ImGui::End();
    } else {
      const float console_h = std::min(app.console_height, std::max(120.0f, body_h - 60.0f));
      central_h = std::max(1.0f, body_h - console_h);
      if (begin_area("##konsol", ImVec2(rest_x, body_top + central_h), ImVec2(rest_w, console_h), ImVec2(10.0f, 8.0f),
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        console_panel(app, *snap);
        edge_line(ImGui::GetWindowPos(), ImVec2(ImGui::GetWindowPos().x + rest_w, ImGui::GetWindowPos().y));
      }
      ImGui::End();
      console_panel_shown = true;
    }
  }

  if (begin_area("##orta", ImVec2(rest_x, body_top), ImVec2(rest_w, central_h), ImVec2(16.0f, 8.0f))) {
    central_panel(app);
  }
  ImGui::End();

  splitter("##sol-ayrac", ImVec2(origin.x + left_w - kSplitter / 2, body_top), ImVec2(kSplitter, body_h), true, 1.0f,
           app.left_width, 220.0f, 420.0f);
  if (console_panel_shown)
    splitter("##konsol-ayrac", ImVec2(rest_x, body_top + central_h - kSplitter / 2), ImVec2(rest_w, kSplitter), false,
             -1.0f, app.console_height, 120.0f, 700.0f);

  // 6-8: one modal window at a time, in this order; a later one waits until the earlier is closed.
  if (app.server_dialog) server_dialog_window(app);
  else if (app.confirm) confirm_window(app);
  else if (app.settings_open) settings_modal(app);

  // 9: notices.
  expire_notices(app.notices, std::chrono::steady_clock::now());
  std::fill(std::begin(app.notices_area), std::end(app.notices_area), 0.0f);
  if (app.notices.empty()) return;
  request_frame_after(app, std::chrono::milliseconds(400));
  notices_stack(app);
}

}  // namespace qj
