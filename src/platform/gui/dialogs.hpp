#pragma once
// Native dialogs of the desktop: the save-file dialog and the error message box (GTK 3 on Linux).

#include <optional>
#include <string>

namespace qj::platform {

// The native save dialog, modal: `suggested` as the file name; with `text_filter` one filter named
// "Metin dosyası" for *.txt. The chosen path, or none when cancelled or when no dialog can be shown.
std::optional<std::string> save_file_dialog(const std::string& suggested, bool text_filter);

// The native open dialog (no title, no filter): the chosen path, or none.
std::optional<std::string> open_file_dialog();

// A modal error box with one OK button. False when no box could be shown (no display, no GTK).
bool show_error_box(const std::string& title, const std::string& text);

// True where a program started from its icon has no standard error that anyone reads (Windows): there a
// failure before the window opens is shown in the error box too.
bool failures_need_error_box();

}  // namespace qj::platform
