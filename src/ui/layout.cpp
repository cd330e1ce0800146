/*
 * Measuring, wrapping and framing helpers for Dear ImGui layouts. Pill and hint widths use the
 * 12.5-size proportional font from font_for, and other widths use the current font. FlowRow wraps
 * an item onto a new line when it would pass the right edge recorded when the row was built.
 * fit_text shortens a text to a width with an ellipsis. framed draws content inside a rounded box,
 * optionally filled and bordered, that is sized after the content.
 */
#include "ui/layout.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <vector>

#include "text/utf8.hpp"
#include "ui/widgets.hpp"

namespace qj {

// Inside a card the pushed item width is the card's inner width, which ends before the window's edge.
static float inner_width() {
  const float avail = ImGui::GetContentRegionAvail().x;
  // When no item width is pushed, only the available width counts.
  if (ImGui::GetCurrentWindow()->DC.ItemWidthStack.Size == 0) return avail;
  return std::min(avail, ImGui::CalcItemWidth());
}

// The right edge is taken once, from the cursor position where the row is built.
FlowRow::FlowRow() { right_ = ImGui::GetCursorScreenPos().x + inner_width(); }

// Call this before each item with that item's width. After the first item, the next one stays on
// the line only if it ends by right_, counted from the previous item's right edge plus spacing;
// otherwise ImGui starts a new line.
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
  // A max width of 1e9 and a wrap width of 0 measure the text as one unbroken line, whatever font
  // is current.
  return font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, text.data(), text.data() + text.size()).x + 18.0f;
}

float hint_width(std::string_view text) {
  ImFont* font = font_for(FontFamily::Proportional, 12.5f);
  return font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, text.data(), text.data() + text.size()).x;
}

std::string fit_text(std::string_view text, float width, FontFamily family, float size) {
  ImFont* font = font_for(family, size);
  auto measure = [font](std::string_view t) {
    return font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, t.data(), t.data() + t.size()).x;
  };
  // Text that already fits is returned unchanged.
  if (measure(text) <= width) return std::string(text);
  constexpr std::string_view kEllipsis = "…";
  const float room = width - measure(kEllipsis);
  // When not even the ellipsis fits, the result is empty.
  if (room < 0.0f) return {};
  // The longest start that fits, found among the character boundaries.
  std::vector<std::size_t> ends;
  // ends holds every character boundary below text.size(): "aé" gives 0 and 1. The full text is
  // never tried, since it already measured too wide.
  for (std::size_t i = 0; i < text.size(); i = next_char_boundary(text, i + 1)) ends.push_back(i);
  std::size_t lo = 0, hi = ends.size() - 1;  // ends[lo] (the empty start) always fits
  while (lo < hi) {
    // Taking the upper middle means lo = mid always moves on. The search relies on widths growing
    // with the prefix.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure(text.substr(0, ends[mid])) <= room) lo = mid;
    else hi = mid - 1;
  }
  std::string out(text.substr(0, ends[lo]));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kEllipsis);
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
  // Content draws to channel 1 and the frame to channel 0. Merge puts channel 0 first, so the
  // frame lies below the content.
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  const float margin = 8.0f;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The width is at least 17, so the content width (width minus both margins) stays at least 1.
  const float width = std::max(2 * margin + 1.0f, inner_width());
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  content(width - 2 * margin);
  ImGui::EndGroup();
  // The group's rectangle gives the bottom of the content, and the margin is added below it.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + margin);
  splitter.SetCurrentChannel(dl, 0);
  if (fill) dl->AddRectFilled(start, end, to_u32(*fill), 8.0f);
  if (border) dl->AddRect(start, end, to_u32(style_values(dark_theme()).frame_border), 8.0f, 0, 1.0f);
  splitter.Merge(dl);
  // A Dummy placed back at the start and covering the whole frame gives the layout its size and
  // moves the cursor below the frame.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
}

}  // namespace qj
