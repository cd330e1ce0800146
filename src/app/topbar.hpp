#pragma once
// The top bar and the settings window.

#include <cstdint>

namespace qj {

struct App;
struct Settings;

inline constexpr const char* kVersionText = "v1.2.0";

void top_panel(App& app);

struct SettingsOutcome {
  bool changed = false;
  bool close = false;
};
// The settings form; `data_folder` is shown as it is.
SettingsOutcome settings_window(Settings& settings, const char* data_folder);

// "Açık tema" while the dark theme is on, "Koyu tema" while the light one is.
const char* theme_switch_label(bool dark);
// Flips the theme, applies it and saves the choice.
void toggle_theme(App& app);

}  // namespace qj
