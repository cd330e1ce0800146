#pragma once
// Layout helpers ImGui lacks: rows that wrap, widths measured before an item is drawn, labels that stay
// on their line, a text field with a grey hint and a rounded frame around content.

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/style.hpp"

namespace qj {

// A row of items that moves to the next line when the next item would not fit; widths are known before
// each item is drawn.
class FlowRow {
 public:
  FlowRow();
  // Call before drawing an item `width` points wide.
  void next(float width);

 private:
  float right_;
  bool first_ = true;
};

// Widths of the items the rows measure ahead.
float button_width(std::string_view text);
float pill_width(std::string_view text);
float hint_width(std::string_view text);
float text_width(std::string_view text);

// `text` as it fits in `width` points in the font of `family` at `size`: whole when it fits, else its longest
// start of whole characters followed by "…" (empty when not even "…" fits).
std::string fit_text(std::string_view text, float width, FontFamily family, float size);

// A hint that stays on its line (no wrapping), for rows.
void hint_inline(std::string_view text);
// A label in a colour that stays on its line.
void coloured_inline(std::string_view text, Rgba colour);
// A one-line text field with a grey hint shown while it is empty.
bool text_field(const char* id, std::string& value, float width, const char* hint_text = nullptr,
                ImGuiInputTextFlags flags = 0);

// A frame with corner radius 8 and inner margin 8 around `content`, which gets the inner width; with a
// 1-point border in the theme's colour and/or a fill.
void framed(const std::function<void(float)>& content, bool border, std::optional<Rgba> fill);

}  // namespace qj
