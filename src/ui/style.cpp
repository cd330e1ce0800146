#include "ui/style.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ui/assets.hpp"

namespace qj {

namespace {

bool g_dark = false;

struct BuiltFont {
  FontFamily family;
  float size;
  ImFont* font;
};
std::vector<BuiltFont> g_fonts;

// Basic Latin, Latin-1 (ç ö ü), Latin Extended-A (ğ ı İ ş), Greek, Cyrillic and the punctuation our
// texts use (— … · “ ” ‘ ’ •). Codepoints a font lacks are skipped when the atlas is built.
const ImWchar kGlyphRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2010, 0x2027, 0x2030, 0x203A,
                                0x20AC, 0x20BA, 0x2190, 0x2193, 0};

ImFont* add_font(const unsigned char* data, std::size_t size, float px, bool merge, const char* name) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes are built into the program
  cfg.MergeMode = merge;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name, static_cast<double>(px));
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(size), px,
                                                    &cfg, kGlyphRanges);
}

}  // namespace

Rgba premultiply(Rgba c, float opacity) {
  auto ch = [&](uint8_t v) {
    const float x = std::clamp(static_cast<float>(v) * opacity + 0.5f, 0.0f, 255.0f);
    return static_cast<uint8_t>(x);
  };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

Rgba unpremultiply(Rgba c) {
  if (c.a == 0) return {0, 0, 0, 0};
  auto ch = [&](uint8_t v) { return static_cast<uint8_t>(std::min(255, (v * 255 + c.a / 2) / c.a)); };
  return {ch(c.r), ch(c.g), ch(c.b), c.a};
}

uint32_t to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

ImVec4 to_vec4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

StyleValues style_values(bool dark) {
  StyleValues v;
  if (dark) {
    v.text = {228, 231, 235, 255};
    v.panel_fill = {27, 29, 33, 255};
    v.frame_border = {52, 52, 52, 255};
    v.widget_border = {68, 68, 68, 255};
    v.selection_fill = premultiply(kAccent, 0.6f);
  } else {
    v.text = {14, 17, 22, 255};
    v.panel_fill = {246, 247, 249, 255};
    v.window_fill = Rgba{255, 255, 255, 255};
    v.faint_fill = Rgba{243, 245, 248, 255};
    v.field_fill = Rgba{251, 252, 253, 255};
    v.frame_border = {227, 231, 237, 255};
    v.widget_border = {208, 214, 223, 255};
    v.selection_fill = premultiply(kAccent, 0.25f);
  }
  v.hovered_border = kAccent;
  v.selection_outline = kAccent;
  v.link = kAccent;
  return v;
}

void app_style(ImGuiStyle& style, bool dark) {
  const StyleValues v = style_values(dark);
  style.ItemSpacing = ImVec2(v.item_spacing_x, v.item_spacing_y);
  // ImGui sizes every framed widget from the font plus the frame padding: the vertical padding grows just
  // enough for the minimum height of interactive widgets.
  style.FramePadding = ImVec2(v.button_padding_x, std::max(v.button_padding_y, (v.min_widget_height - v.body_size) / 2));
  style.FrameBorderSize = 1.0f;
  style.WindowBorderSize = 0.0f;
  style.PopupBorderSize = 1.0f;
  style.ChildBorderSize = 0.0f;

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = to_vec4(v.text);
  c[ImGuiCol_WindowBg] = to_vec4(v.panel_fill);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  if (v.window_fill) c[ImGuiCol_PopupBg] = to_vec4(*v.window_fill);
  if (v.faint_fill) c[ImGuiCol_TableRowBgAlt] = to_vec4(*v.faint_fill);
  if (v.field_fill) c[ImGuiCol_FrameBg] = to_vec4(*v.field_fill);
  c[ImGuiCol_Separator] = to_vec4(v.frame_border);
  c[ImGuiCol_TableBorderLight] = to_vec4(v.frame_border);
  c[ImGuiCol_TableBorderStrong] = to_vec4(v.frame_border);
  c[ImGuiCol_Border] = to_vec4(v.widget_border);
  c[ImGuiCol_SeparatorHovered] = to_vec4(v.hovered_border);
  c[ImGuiCol_SeparatorActive] = to_vec4(v.hovered_border);
  const ImVec4 sel = to_vec4(unpremultiply(v.selection_fill));
  c[ImGuiCol_TextSelectedBg] = sel;
  c[ImGuiCol_Header] = sel;
  c[ImGuiCol_HeaderHovered] = ImVec4(sel.x, sel.y, sel.z, std::min(1.0f, sel.w + 0.1f));
  c[ImGuiCol_HeaderActive] = sel;
  c[ImGuiCol_NavHighlight] = to_vec4(v.selection_outline);
  // Plain buttons and the fields' hover fills: neutral greys rather than ImGui's blue.
  const float base = dark ? 60 / 255.0f : 230 / 255.0f;
  const float hover = dark ? 70 / 255.0f : 220 / 255.0f;
  const float press = dark ? 55 / 255.0f : 200 / 255.0f;
  c[ImGuiCol_Button] = ImVec4(base, base, base, 1.0f);
  c[ImGuiCol_ButtonHovered] = ImVec4(hover, hover, hover, 1.0f);
  c[ImGuiCol_ButtonActive] = ImVec4(press, press, press, 1.0f);
  c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBg];
  c[ImGuiCol_FrameBgActive] = c[ImGuiCol_FrameBg];
  c[ImGuiCol_CheckMark] = to_vec4(kAccent);
  c[ImGuiCol_SliderGrab] = to_vec4(kAccent);
  c[ImGuiCol_SliderGrabActive] = to_vec4(kAccent);
  c[ImGuiCol_PlotHistogram] = to_vec4(kAccent);
}

void set_theme(bool dark) {
  g_dark = dark;
  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();
  if (dark) ImGui::StyleColorsDark(&style);
  else ImGui::StyleColorsLight(&style);
  app_style(style, dark);
}

void apply_style(bool dark) { set_theme(dark); }

bool dark_theme() { return g_dark; }

void build_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  g_fonts.clear();
  const StyleValues v = style_values(false);
  // The body font goes first: ImGui's default font is the atlas's first one.
  const float proportional_sizes[] = {v.body_size, v.small_size, 12.5f, 13.0f, 13.5f, 16.0f};
  const float bold_sizes[] = {13.5f, 14.0f, 14.5f, 15.0f, 15.5f, 16.0f, 17.0f, 18.0f, v.heading_size, 21.0f, 26.0f};
  for (float px : proportional_sizes)
    g_fonts.push_back({FontFamily::Proportional, px, add_font(kOnestRegular, kOnestRegularSize, px, false, "onest")});
  for (float px : bold_sizes)
    g_fonts.push_back({FontFamily::Bold, px, add_font(kOnestSemiBold, kOnestSemiBoldSize, px, false, "onest-sb")});
  // Monospace: DejaVu Sans Mono, which has every letter of Turkish, Greek and Cyrillic (ImGui's own
  // font stops at Latin-1). Onest comes last and only fills in what it might lack, since merged glyphs
  // never replace ones the font already has.
  ImFont* mono_font = add_font(kDejaVuSansMono, kDejaVuSansMonoSize, v.monospace_size, false, "mono");
  add_font(kOnestRegular, kOnestRegularSize, v.monospace_size, true, "onest");
  g_fonts.push_back({FontFamily::Monospace, v.monospace_size, mono_font});
  io.FontDefault = g_fonts.front().font;
  io.Fonts->Build();
}

ImFont* font_for(FontFamily family, float size) {
  ImFont* best = nullptr;
  float best_diff = 1e9f;
  for (const auto& f : g_fonts) {
    if (f.family != family) continue;
    const float d = std::fabs(f.size - size);
    if (d < best_diff) {
      best_diff = d;
      best = f.font;
    }
  }
  return best ? best : ImGui::GetFont();
}

}  // namespace qj
