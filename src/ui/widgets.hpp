#pragma once
// The small drawing kit every panel uses, so titles, hints, cards, buttons and status pills look the same
// everywhere. All of it runs on the window thread, inside a frame.

#include <functional>
#include <string_view>

#include "ui/style.hpp"

namespace qj {

// Pushes a font for the lifetime of the object.
class FontScope {
 public:
  FontScope(FontFamily family, float size);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

// A label in the "bold" family at that size.
void bold_text(std::string_view text, float size);
// A label of `text` in a colour (plain body font), wrapping at the window's wrap width when asked.
void coloured_text(std::string_view text, Rgba colour, bool wrap = true);
// A wrapping label in the body font and the theme's text colour.
void label(std::string_view text);
// Secondary explanations: size 12.5, grey.
void hint(std::string_view text);
// `bold_text` at 15.5 followed by 2 points of space.
void section_heading(std::string_view text);
// The title as `bold_text` at 15.5 in the section blue, 4 points of space, then the description.
void section(std::string_view title, std::string_view description);
// A bordered, filled frame around `content`, as wide as the space left in the row.
void card(const std::function<void()>& content);
// Buttons with corner radius 7; a disabled one is dimmed and never reports a click.
bool button(std::string_view text, bool enabled = true);
bool primary_button(std::string_view text, bool enabled = true);
bool danger_button(std::string_view text, bool enabled = true);
// ImGui's check box, radio button and selectable, reported to the item observer like the buttons.
bool checkbox(const char* text, bool* value);
bool radio_button(const char* text, bool active);
bool selectable(const char* text, bool selected, float width = 0.0f);
// A small rounded tag: the colour at 14 % as fill, the text in the colour.
void pill(std::string_view text, Rgba colour);
// A label of the text at size 12.5 in the colour: the content of status chips and pills.
void chip_text(std::string_view text, Rgba colour);
// A turning arc, `size` points across.
void spinner(float size, Rgba colour);
// Vertical space of `points`.
void space(float points);
// True when this frame's input holds a press (or a repeat) of the Enter key.
bool enter_pressed();

// The last submitted widget as a watcher sees it: its label (the text or "##" identifier it was submitted
// with), its rectangle and the part of the window it may show in, in screen points.
struct SeenItem {
  std::string_view label;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  float clip_min_x = 0, clip_min_y = 0, clip_max_x = 0, clip_max_y = 0;
  bool enabled = true;
};
using ItemObserver = void (*)(const SeenItem&);
// The window's end-to-end test finds widgets this way; in normal runs no observer is set and
// `observe_item` returns at once.
void set_item_observer(ItemObserver observer);
// Reports the widget submitted just before to the observer, when one is set.
void observe_item(std::string_view label);

}  // namespace qj
