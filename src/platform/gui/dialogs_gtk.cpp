#include <gtk/gtk.h>

#include "platform/gui/dialogs.hpp"

namespace qj::platform {

namespace {

bool gtk_ready() {
  // GTK would switch the whole process to the user's locale (decimal commas in number parsing).
  static const bool ok = [] {
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

// GTK closes its windows only while its loop runs; the window thread runs GLFW's loop instead.
void flush_gtk() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::optional<std::string> run_chooser(GtkFileChooserAction action, const char* accept, const std::string* suggested,
                                       bool text_filter) {
  if (!gtk_ready()) return std::nullopt;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, accept, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (suggested) gtk_file_chooser_set_current_name(chooser, suggested->c_str());
  }
  if (text_filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Metin dosyası");
    gtk_file_filter_add_pattern(filter, "*.txt");
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter's reference
  }
  std::optional<std::string> path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      path = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  flush_gtk();
  return path;
}

}  // namespace

std::optional<std::string> save_file_dialog(const std::string& suggested, bool text_filter) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "_Kaydet", &suggested, text_filter);
}

std::optional<std::string> open_file_dialog() {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, "_Aç", nullptr, false);
}

bool show_error_box(const std::string& title, const std::string& text) {
  if (!gtk_ready()) return false;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  flush_gtk();
  return true;
}

// Started from a desktop menu, a Linux program's standard error goes to the session's log, where it is
// looked for; the window's own failures still get the box.
bool failures_need_error_box() { return false; }

}  // namespace qj::platform
