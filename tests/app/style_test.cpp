// The style values of both themes, the fonts, the drawing helpers' behaviour and whole frames drawn
// without a window.

#include <gtest/gtest.h>

#include <cstring>

#include "app/frame.hpp"
#include "app/topbar.hpp"
#include "app_fixture.hpp"
#include "imgui_harness.hpp"
#include "ui/widgets.hpp"

namespace qj {
namespace {

using testing::AppFixture;
using testing::ImGuiHarness;
using testing::server;

// Pins every colour of both themes. The dark theme's window, faint and field fills test false,
// while the light theme gives each of them a colour.
TEST(StyleValues, ThemeColumns) {
  const StyleValues dark = style_values(true);
  const StyleValues light = style_values(false);
  EXPECT_EQ(dark.text, (Rgba{228, 231, 235, 255}));
  EXPECT_EQ(light.text, (Rgba{14, 17, 22, 255}));
  EXPECT_EQ(dark.panel_fill, (Rgba{27, 29, 33, 255}));
  EXPECT_EQ(light.panel_fill, (Rgba{246, 247, 249, 255}));
  EXPECT_FALSE(dark.window_fill);
  EXPECT_FALSE(dark.faint_fill);
  EXPECT_FALSE(dark.field_fill);
  EXPECT_EQ(light.window_fill, (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(light.faint_fill, (Rgba{243, 245, 248, 255}));
  EXPECT_EQ(light.field_fill, (Rgba{251, 252, 253, 255}));
  EXPECT_EQ(dark.frame_border, (Rgba{52, 52, 52, 255}));
  EXPECT_EQ(light.frame_border, (Rgba{227, 231, 237, 255}));
  EXPECT_EQ(dark.widget_border, (Rgba{68, 68, 68, 255}));
  EXPECT_EQ(light.widget_border, (Rgba{208, 214, 223, 255}));
  EXPECT_EQ(dark.selection_fill, (Rgba{14, 52, 153, 153}));
  EXPECT_EQ(light.selection_fill, (Rgba{6, 22, 64, 64}));
  // Accent-coloured fields, font sizes and spacing must match in both themes, so switching themes
  // never moves the layout.
  for (const auto& v : {dark, light}) {
    EXPECT_EQ(v.hovered_border, kAccent);
    EXPECT_EQ(v.selection_outline, kAccent);
    EXPECT_EQ(v.link, kAccent);
    EXPECT_FLOAT_EQ(v.small_size, 12.0f);
    EXPECT_FLOAT_EQ(v.body_size, 14.5f);
    EXPECT_FLOAT_EQ(v.button_size, 14.5f);
    EXPECT_FLOAT_EQ(v.monospace_size, 13.0f);
    EXPECT_FLOAT_EQ(v.heading_size, 20.0f);
    EXPECT_FLOAT_EQ(v.item_spacing_x, 8.0f);
    EXPECT_FLOAT_EQ(v.item_spacing_y, 7.0f);
    EXPECT_FLOAT_EQ(v.button_padding_x, 10.0f);
    EXPECT_FLOAT_EQ(v.button_padding_y, 5.0f);
    EXPECT_FLOAT_EQ(v.min_widget_height, 26.0f);
  }
}

// premultiply scales all four channels by the factor and rounds to nearest: 150×0.14=21,
// 105×0.14=14.7→15, 255×0.14=35.7→36. unpremultiply scales the colour back by 255/alpha:
// 52×255/153=86.7→87. Zero alpha gives zero instead of a division by zero.
TEST(StyleValues, PremultipliedColours) {
  EXPECT_EQ(premultiply(Rgba{5, 150, 105, 255}, 0.14f), (Rgba{1, 21, 15, 36}));
  EXPECT_EQ(premultiply(Rgba{255, 255, 255, 255}, 1.0f), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(unpremultiply(Rgba{14, 52, 153, 153}), (Rgba{23, 87, 255, 153}));
  EXPECT_EQ(unpremultiply(Rgba{0, 0, 0, 0}), (Rgba{0, 0, 0, 0}));
}

// The styles are copied by value before and after set_theme(false), so the two themes can be
// compared field by field.
TEST(Style, SwitchingThemeKeepsSizesAndChangesColours) {
  ImGuiHarness h(true);
  const ImGuiStyle dark = ImGui::GetStyle();
  set_theme(false);
  const ImGuiStyle light = ImGui::GetStyle();
  EXPECT_FLOAT_EQ(dark.ItemSpacing.x, 8.0f);
  EXPECT_FLOAT_EQ(dark.ItemSpacing.y, 7.0f);
  EXPECT_FLOAT_EQ(light.ItemSpacing.y, 7.0f);
  EXPECT_FLOAT_EQ(light.FramePadding.x, 10.0f);
  // The body font height plus twice the vertical frame padding equals the 26-point
  // min_widget_height.
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontDefault->FontSize + 2 * light.FramePadding.y, 26.0f);  // a button is 26 points high
  // Frame padding must be bit-identical across themes.
  EXPECT_EQ(std::memcmp(&dark.FramePadding, &light.FramePadding, sizeof(ImVec2)), 0);
  EXPECT_FLOAT_EQ(light.Colors[ImGuiCol_Text].x, 14 / 255.0f);
  EXPECT_FLOAT_EQ(dark.Colors[ImGuiCol_Text].x, 228 / 255.0f);
  // In the light theme, FrameBg takes the field fill, 251/255.
  EXPECT_FLOAT_EQ(light.Colors[ImGuiCol_FrameBg].x, 251 / 255.0f);
  // dark_theme follows the last set_theme call, not the theme the harness started with.
  EXPECT_FALSE(dark_theme());
}

// The u"" array ends in a zero, which stops the loop. FindGlyphNoFallback fails on a missing glyph
// rather than quietly returning the fallback character.
TEST(Fonts, EveryTurkishLetterInEveryFamily) {
  ImGuiHarness h;
  const char16_t letters[] = u"çÇğĞıİöÖşŞüÜ—…·";
  for (FontFamily family : {FontFamily::Proportional, FontFamily::Bold, FontFamily::Monospace}) {
    ImFont* font = font_for(family, family == FontFamily::Monospace ? 13.0f : 14.5f);
    ASSERT_NE(font, nullptr);
    for (char16_t c : letters) {
      if (!c) break;
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << "family " << static_cast<int>(family) << " lacks U+" << std::hex << static_cast<int>(c);
    }
  }
  // font_for must hand back a font built at exactly the requested size.
  EXPECT_FLOAT_EQ(font_for(FontFamily::Proportional, 14.5f)->FontSize, 14.5f);
  EXPECT_FLOAT_EQ(font_for(FontFamily::Bold, 20.0f)->FontSize, 20.0f);
  EXPECT_FLOAT_EQ(font_for(FontFamily::Monospace, 13.0f)->FontSize, 13.0f);
  EXPECT_EQ(ImGui::GetIO().FontDefault, font_for(FontFamily::Proportional, 14.5f));
  // At the same size, bold is a separate font, not the proportional one under another name.
  EXPECT_NE(font_for(FontFamily::Bold, 14.5f), font_for(FontFamily::Proportional, 14.5f));
}

// Presses and releases the mouse over the first button drawn by `draw`; true when it reported a click.
bool click(ImGuiHarness& h, const std::function<bool()>& draw) {
  // The first frame keeps the mouse off screen and only measures where the button lies. Then three
  // frames at its centre: hover, press, release. The result is ORed over those frames, so a click
  // counts on whichever frame reports it.
  bool clicked = false;
  ImVec2 centre;
  h.mouse(-100, -100, false);
  h.frame([&] {
    draw();
    centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                    (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  });
  for (bool down : {false, true, false}) {
    h.mouse(centre.x, centre.y, down);
    h.frame([&] { clicked = draw() || clicked; });
  }
  return clicked;
}

// A disabled button is still drawn and measured, but a full press and release over it never
// returns true.
TEST(Buttons, DisabledNeverReportsAClick) {
  ImGuiHarness h;
  EXPECT_TRUE(click(h, [] { return danger_button("Kurulumu sil", true); }));
  EXPECT_FALSE(click(h, [] { return danger_button("Kurulumu sil", false); }));
  EXPECT_TRUE(click(h, [] { return primary_button("Kaydet", true); }));
  EXPECT_FALSE(click(h, [] { return button("Durumu yenile", false); }));
}

TEST(EnterPressed, PressesAndRepeatsCountReleasesDoNot) {
  ImGuiHarness h;
  ImGuiIO& io = ImGui::GetIO();
  bool seen = false;
  h.frame([&] { seen = enter_pressed(); });
  EXPECT_FALSE(seen);
  // Key codes 257 and 335 are the harness's KeyMap entries for Enter and keypad Enter.
  io.KeysDown[257] = true;
  h.frame([&] { seen = enter_pressed(); });
  EXPECT_TRUE(seen);
  io.KeysDown[257] = false;
  // A held key that is let go reports nothing in the release frame.
  h.frame([&] { seen = enter_pressed(); });
  EXPECT_FALSE(seen);
  io.KeysDown[335] = true;
  h.frame([&] { seen = enter_pressed(); });
  EXPECT_TRUE(seen);
  io.KeysDown[335] = false;
}

TEST(DrawFrame, WholeFramesInBothThemes) {
  for (bool dark : {false, true}) {
    ImGuiHarness h(dark);
    AppFixture f({server(1, "Almanya-1", "10.0.0.5"), server(2, "", "srv")});
    f.app.store.settings.dark = dark;
    auto ctx = register_job(f.app.ops, 1, "Durum — Almanya-1");
    std::string log;
    for (int i = 0; i < 20'000; ++i) log += (i % 7 ? "satır ✓ " : "✗ HATA ") + std::to_string(i) + "\n";
    append_log(ctx, log);
    push_notice(f.app, "Durum — Almanya-1: Durum güncellendi", true);
    f.app.banner = "Kayıt dosyası okunamadı";
    f.app.console_job = ctx.job_id;
    // in_window is false because draw_frame opens its own windows. More than 1000 vertices after
    // three frames shows that real content was laid out.
    for (int i = 0; i < 3; ++i) h.frame([&] { draw_frame(f.app); }, false);
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 1000);
    // The console follows the log, notices and a modal window draw on top.
    f.app.console_minimized = true;
    f.app.settings_open = true;
    h.frame([&] { draw_frame(f.app); }, false);
    f.app.settings_open = false;
    // A pending uninstall confirmation brings up the modal for one frame; it is then cleared.
    f.app.confirm = PendingConfirm{ConfirmKind::ConfirmUninstall, 1, AddressKind::Ipv6};
    h.frame([&] { draw_frame(f.app); }, false);
    f.app.confirm.reset();
    open_add_dialog(f.app);
    for (int i = 0; i < 2; ++i) h.frame([&] { draw_frame(f.app); }, false);
    EXPECT_TRUE(f.app.server_dialog);
    // The selected server's page asked for its first status once.
    int refreshes = 0;
    for (const auto& j : f.jobs()) refreshes += j.title == "Durum — Almanya-1";
    EXPECT_EQ(refreshes, 1);
  }
}

}  // namespace
}  // namespace qj

namespace qj {
namespace {

// toggle_theme flips the setting, restyles ImGui and saves through the fixture's recorder. In the
// light theme WindowBg uses the panel fill, 246/255, not the 255 window fill.
TEST(ThemeSwitch, FlipsAppliesAndSaves) {
  ImGuiHarness h(true);
  AppFixture f;
  f.app.store.settings.dark = true;
  EXPECT_STREQ(theme_switch_label(true), "Açık tema");
  toggle_theme(f.app);
  EXPECT_FALSE(f.app.store.settings.dark);
  EXPECT_FALSE(dark_theme());
  EXPECT_STREQ(theme_switch_label(f.app.store.settings.dark), "Koyu tema");
  ASSERT_EQ(f.rec.saves, 1);
  EXPECT_FALSE(f.rec.saved[0].settings.dark);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, 246 / 255.0f);
  // save_error makes the next save fail. The theme still flips, and the failure shows up as a
  // single notice with the "Kaydedilemedi: " prefix.
  f.rec.save_error = "Erişim engellendi (os error 13)";
  toggle_theme(f.app);
  EXPECT_TRUE(f.app.store.settings.dark);  // the change stays although it was not saved
  ASSERT_EQ(f.app.notices.size(), 1u);
  EXPECT_EQ(f.app.notices[0].text, "Kaydedilemedi: Erişim engellendi (os error 13)");
}

}  // namespace
}  // namespace qj
