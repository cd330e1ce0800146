#pragma once
// The window's look: one set of sizes and colours applied over ImGui's dark or light theme, and the fonts
// of the five text styles.

#include <cstdint>
#include <optional>

struct ImGuiStyle;
struct ImFont;
struct ImVec4;

namespace qj {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kAccent{23, 87, 255, 255};
inline constexpr Rgba kSuccess{5, 150, 105, 255};
inline constexpr Rgba kError{220, 38, 38, 255};
inline constexpr Rgba kCancelledColour{194, 119, 10, 255};
inline constexpr Rgba kHintColour{132, 140, 153, 255};
inline constexpr Rgba kSectionTitle{14, 63, 199, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};

// Each channel, alpha included, times `opacity`, plus 0.5, held to 0..255 and truncated: a premultiplied
// colour at that opacity.
Rgba premultiply(Rgba c, float opacity);
// ImGui blends straight (non-premultiplied) colours: the colour a premultiplied one stands for.
Rgba unpremultiply(Rgba c);

uint32_t to_u32(Rgba c);  // ImGui's packed colour
ImVec4 to_vec4(Rgba c);

// Every value the style sets, for one theme. Colours marked optional keep ImGui's theme value when absent.
struct StyleValues {
  float small_size = 12.0f;
  float body_size = 14.5f;
  float button_size = 14.5f;
  float monospace_size = 13.0f;
  float heading_size = 20.0f;
  float item_spacing_x = 8.0f;
  float item_spacing_y = 7.0f;
  float button_padding_x = 10.0f;
  float button_padding_y = 5.0f;
  float min_widget_height = 26.0f;
  Rgba text;
  Rgba panel_fill;
  std::optional<Rgba> window_fill;
  std::optional<Rgba> faint_fill;
  std::optional<Rgba> field_fill;
  Rgba frame_border;     // non-interactive frames and separators, 1 point
  Rgba widget_border;    // inactive widgets, 1 point
  Rgba hovered_border;   // hovered widgets, 1 point
  Rgba selection_fill;   // premultiplied
  Rgba selection_outline;
  Rgba link;
};

StyleValues style_values(bool dark);

// Applies style_values(dark) to an ImGui style that already holds ImGui's theme colours.
void app_style(ImGuiStyle& style, bool dark);
// The current context's style: ImGui's dark or light theme, then app_style.
void set_theme(bool dark);
// Re-applies the style of the theme in use (ImGui keeps one style, so this is set_theme again).
void apply_style(bool dark);
// The theme set last.
bool dark_theme();

enum class FontFamily { Proportional, Bold, Monospace };

// Builds the font atlas: Onest Regular ("onest") for the proportional family, Onest SemiBold ("onest-sb")
// for the named family "bold", and ImGui's own monospace font with Onest as its fallback, at every size
// the window uses. Call once, before the first frame.
void build_fonts();
// The font of that family at that size (the nearest size built when that size was not).
ImFont* font_for(FontFamily family, float size);

}  // namespace qj
