/*
 * Draws the panels' shared widgets on top of ImGui: text helpers push a font or colour, draw, then
 * pop in reverse order, and the three buttons share styled_button. Each interactive widget calls
 * observe_item right after it is submitted, while ImGui's last-item data still describes it. card,
 * pill and spinner draw straight on the window's draw list and then reserve their space with
 * Dummy.
 */
#include "ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

namespace qj {

namespace {

// Pointer pairs let TextUnformatted and AddText draw a string_view that need not be
// NUL-terminated.
const char* begin_of(std::string_view t) { return t.data(); }
const char* end_of(std::string_view t) { return t.data() + t.size(); }

// ImGui widgets take a NUL-terminated label; "##" would hide the rest, so a label is passed through as is.
std::string label_of(std::string_view text) { return std::string(text); }

// The accent outline ImGui lacks for hovered widgets.
void hover_outline() {
  if (ImGui::IsItemHovered()) {
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        to_u32(style_values(dark_theme()).hovered_border),
                                        ImGui::GetStyle().FrameRounding, 0, 1.0f);
  }
}

bool styled_button(std::string_view text, bool enabled, const Rgba* fill) {
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
  int colours = 0;
  // A fill recolours the button, its hover (channels times 1.1) and press (times 0.85) states,
  // white text and a border of the fill itself; colours counts the pushes so the pop below matches
  // them.
  if (fill) {
    const ImVec4 base = to_vec4(*fill);
    ImGui::PushStyleColor(ImGuiCol_Button, base);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(base.x * 1.1f, base.y * 1.1f, base.z * 1.1f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(base.x * 0.85f, base.y * 0.85f, base.z * 0.85f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(kWhite));
    ImGui::PushStyleColor(ImGuiCol_Border, base);
    colours = 5;
  }
  // The button is still submitted while disabled, so it keeps its place and is reported to the
  // observer; ImGui dims it and the return value masks any click.
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(label_of(text).c_str());
  // Called while the button is still ImGui's last item.
  observe_item(text);
  if (enabled) hover_outline();
  ImGui::EndDisabled();
  ImGui::PopStyleColor(colours);
  ImGui::PopStyleVar();
  return clicked && enabled;
}

ItemObserver g_item_observer = nullptr;

}  // namespace

FontScope::FontScope(FontFamily family, float size) { ImGui::PushFont(font_for(family, size)); }
FontScope::~FontScope() { ImGui::PopFont(); }

void bold_text(std::string_view text, float size) {
  FontScope font(FontFamily::Bold, size);
  ImGui::TextUnformatted(begin_of(text), end_of(text));
}

void coloured_text(std::string_view text, Rgba colour, bool wrap) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(begin_of(text), end_of(text));
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void label(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(begin_of(text), end_of(text));
  ImGui::PopTextWrapPos();
}

void hint(std::string_view text) {
  FontScope font(FontFamily::Proportional, 12.5f);
  coloured_text(text, kHintColour, true);
}

void section_heading(std::string_view text) {
  bold_text(text, 15.5f);
  space(2.0f);
}

void section(std::string_view title, std::string_view description) {
  {
    FontScope font(FontFamily::Bold, 15.5f);
    coloured_text(title, kSectionTitle, true);
  }
  space(4.0f);
  label(description);
}

void card(const std::function<void()>& content) {
  const bool dark = dark_theme();
  const Rgba border = dark ? Rgba{55, 55, 55, 255} : Rgba{227, 231, 237, 255};
  const Rgba fill = dark ? Rgba{32, 32, 32, 255} : Rgba{255, 255, 255, 255};
  const float margin = 14.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The frame is drawn after the content (its height is known only then) but must lie below it.
  ImDrawListSplitter splitter;
  // Channel 1 takes the content and channel 0 the frame; Merge draws channel 0 first, so the frame
  // lies behind the content.
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // At least 2 × 14 + 1 = 29 points wide, so the inner width never drops below 1. Example: 300
  // points available gives 272 points for wrapping and item widths.
  const float width = std::max(2 * margin + 1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  ImGui::PushItemWidth(width - 2 * margin);
  content();
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // EndGroup makes the group the last item, so its bottom plus the margin is the card's bottom.
  const float bottom = ImGui::GetItemRectMax().y + margin;
  splitter.SetCurrentChannel(dl, 0);
  const ImVec2 end(start.x + width, bottom);
  dl->AddRectFilled(start, end, to_u32(fill), 10.0f);
  dl->AddRect(start, end, to_u32(border), 10.0f, 0, 1.0f);
  splitter.Merge(dl);
  // The cursor returns to the card's corner and a Dummy of the card's full size moves the layout
  // past it, margins included.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
}

bool button(std::string_view text, bool enabled) { return styled_button(text, enabled, nullptr); }

bool primary_button(std::string_view text, bool enabled) { return styled_button(text, enabled, &kAccent); }

bool danger_button(std::string_view text, bool enabled) { return styled_button(text, enabled, &kError); }

bool checkbox(const char* text, bool* value) {
  const bool changed = ImGui::Checkbox(text, value);
  observe_item(text);
  return changed;
}

bool radio_button(const char* text, bool active) {
  const bool clicked = ImGui::RadioButton(text, active);
  observe_item(text);
  return clicked;
}

bool selectable(const char* text, bool selected, float width) {
  const bool clicked = ImGui::Selectable(text, selected, 0, ImVec2(width, 0.0f));
  observe_item(text);
  return clicked;
}

void chip_text(std::string_view text, Rgba colour) {
  FontScope font(FontFamily::Proportional, 12.5f);
  coloured_text(text, colour, false);
}

void pill(std::string_view text, Rgba colour) {
  // Premultiplied at 14 % and then unpremultiplied for ImGui, which blends straight colours.
  // Example: an opaque colour gets alpha 255 × 0.14 + 0.5 = 36.2, truncated to 36.
  const Rgba fill = premultiply(colour, 0.14f);
  ImFont* font = font_for(FontFamily::Proportional, 12.5f);
  // Measured with no wrap limit so the text stays on one line; the 9 by 3 padding is then added on
  // each side.
  const ImVec2 text_size = font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, begin_of(text), end_of(text));
  const ImVec2 pad(9.0f, 3.0f);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(text_size.x + 2 * pad.x, text_size.y + 2 * pad.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), to_u32(unpremultiply(fill)), 20.0f);
  dl->AddText(font, font->FontSize, ImVec2(pos.x + pad.x, pos.y + pad.y), to_u32(colour), begin_of(text), end_of(text));
  ImGui::Dummy(size);
}

void spinner(float size, Rgba colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Example: size 16 gives radius 7 and stroke width 2 (16 / 8); the arc spans 4.2 radians and its
  // start turns 6 radians per second of ImGui time.
  const float r = size * 0.5f - 1.0f;
  const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
  const float t = static_cast<float>(ImGui::GetTime());
  const float start = t * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(centre, r, start, start + 4.2f, 24);
  dl->PathStroke(to_u32(colour), 0, std::max(1.5f, size / 8.0f));
  ImGui::Dummy(ImVec2(size, size));
}

void space(float points) {
  // Exactly `points` on top of the spacing the previous item already left: ImGui's Dummy would add the
  // item spacing once more, so the cursor steps back by it.
  ImGui::Dummy(ImVec2(0.0f, points));
  // Example: with ItemSpacing.y 7, space(4) moves the cursor 4 + 7 down and 7 back, so the next
  // item sits 4 points lower than it otherwise would.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

bool enter_pressed() {
  const int enter = ImGui::GetKeyIndex(ImGuiKey_Enter);
  const int pad_enter = ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter);
  return ImGui::IsKeyPressed(enter, true) || ImGui::IsKeyPressed(pad_enter, true);
}

void set_item_observer(ItemObserver observer) { g_item_observer = observer; }

void observe_item(std::string_view label) {
  if (!g_item_observer) return;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 clip_min = dl->GetClipRectMin();
  const ImVec2 clip_max = dl->GetClipRectMax();
  const bool enabled = (GImGui->LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0;
  g_item_observer(
      SeenItem{label, min.x, min.y, max.x, max.y, clip_min.x, clip_min.y, clip_max.x, clip_max.y, enabled});
}

}  // namespace qj
