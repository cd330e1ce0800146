/*
 * Draws the window's top bar and the settings form with ImGui. top_panel puts a brand square, the
 * title and the version on one row at a shared y, then top_bar_actions lays its buttons out from
 * the right edge leftward, subtracting each width plus the item spacing before placing it.
 * toggle_theme changes the store and saves at once, while settings_window edits Settings in place
 * and only reports a change and a close request for its caller to handle.
 */
#include "app/topbar.hpp"

#include <imgui.h>

#include <algorithm>
#include <fmt/format.h>
#include <string>

#include "app/app.hpp"
#include "platform/seal.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

void brand_square() {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A 26-pixel square with a 7-pixel corner radius; the letter is centred by measuring it in the
  // same font, so a 10-wide glyph lands at (26 − 10) / 2 = 8 from the left.
  dl->AddRectFilled(pos, ImVec2(pos.x + 26, pos.y + 26), to_u32(kAccent), 7.0f);
  ImFont* font = font_for(FontFamily::Bold, 16.0f);
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, 100.0f, 0.0f, "N");
  dl->AddText(font, font->FontSize, ImVec2(pos.x + (26 - size.x) * 0.5f, pos.y + (26 - size.y) * 0.5f), to_u32(kWhite), "N");
  // Drawing on the draw list does not move the cursor, so Dummy reserves the square's space in the
  // layout.
  ImGui::Dummy(ImVec2(26, 26));
}

void top_bar_actions(App& app, float right, float y) {
  float x = right - button_width("Ayarlar");
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  if (button("Ayarlar")) app.settings_open = true;
  const char* theme_label = theme_switch_label(app.store.settings.dark);
  x -= ImGui::GetStyle().ItemSpacing.x + button_width(theme_label);
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  if (button(theme_label)) toggle_theme(app);
  // The count and spinner appear only while jobs run, placed left of the theme button.
  const std::size_t running = running_job_count(*app.ops.jobs);
  if (running > 0) {
    x -= ImGui::GetStyle().ItemSpacing.x + 16.0f;
    ImGui::SetCursorScreenPos(ImVec2(x, y + 5.0f));
    spinner(16.0f, kAccent);
    const std::string text = fmt::format("{} iş sürüyor", running);
    x -= ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(text.c_str()).x;
    ImGui::SetCursorScreenPos(ImVec2(x, y + ImGui::GetStyle().FramePadding.y));
    coloured_text(text, kAccent, false);
  }
}

}  // namespace

const char* theme_switch_label(bool dark) { return dark ? "Açık tema" : "Koyu tema"; }

void toggle_theme(App& app) {
  app.store.settings.dark = !app.store.settings.dark;
  set_theme(app.store.settings.dark);
  save_and_report(app);
}

void top_panel(App& app) {
  space(6.0f);
  const float y = ImGui::GetCursorScreenPos().y;
  brand_square();
  ImGui::SameLine();
  {
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y + 2.0f));
    bold_text("NERKO Rizur Azedaziz", 17.0f);
  }
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y + 6.0f));
  hint(kVersionText);
  // The right edge of the content region in screen coordinates, where the rightmost button ends.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  top_bar_actions(app, right, y);
}

SettingsOutcome settings_window(Settings& settings, const char* data_folder) {
  SettingsOutcome out;
  ImGui::BeginGroup();
  // Text wraps at 560 pixels, and the Dummy makes the group at least that wide.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 560.0f);
  ImGui::Dummy(ImVec2(560.0f, 0.0f));
  bold_text("Ayarlar", 18.0f);
  space(8.0f);
  section_heading("Proxy testi");
  // The stored values are 64-bit and may exceed the controls' ranges; capping at 1000 keeps the
  // int cast in range. A stored 5000 shows as 1000, and the first drag clamps it into 1 to 300 and
  // writes it back.
  int concurrency = static_cast<int>(std::min<uint64_t>(settings.check_concurrency, 1000));
  int timeout = static_cast<int>(std::min<uint64_t>(settings.check_timeout, 1000));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Aynı anda test:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(90.0f);
  if (ImGui::DragInt("##es", &concurrency, 1.0f, 1, 300, "%d", ImGuiSliderFlags_AlwaysClamp)) {
    // Clamped again so that an edit always stores a value within 1 to 300.
    settings.check_concurrency = static_cast<uint64_t>(std::clamp(concurrency, 1, 300));
    out.changed = true;
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("Zaman aşımı (sn):");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(90.0f);
  if (ImGui::DragInt("##za", &timeout, 0.2f, 2, 60, "%d", ImGuiSliderFlags_AlwaysClamp)) {
    settings.check_timeout = static_cast<uint64_t>(std::clamp(timeout, 2, 60));
    out.changed = true;
  }
  ImGui::Separator();
  section_heading("Veri");
  hint(fmt::format("Kayıt klasörü: {}", data_folder));
  hint(seal_protection_hint());
  space(10.0f);
  // Closing is only reported in out.close; the caller decides what follows.
  if (primary_button("Kapat")) out.close = true;
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return out;
}

}  // namespace qj
