// "Terminal": one shell command at a time on the server; its output goes to the console below.

#include <imgui.h>
#include <imgui_stdlib.h>

#include "pages/lines.hpp"
#include "pages/tabs.hpp"
#include "store/records.hpp"
#include "text/space.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

void command_row(ServerView& view, bool busy, Pending& pending) {
  {
    FontScope mono(FontFamily::Monospace, 13.0f);
    text_field("##komut", view.command, std::max(50.0f, ImGui::GetContentRegionAvail().x - 110.0f), "ör. df -h");
  }
  // Enter ends the edit: the field loses focus in the same frame as the key press.
  const bool enter = ImGui::IsItemDeactivated() && enter_pressed();
  ImGui::SameLine();
  const bool clicked = primary_button("Çalıştır", !busy && non_blank_line(view.command));
  if (clicked || enter) {
    if (auto command = command_to_run(view.command, busy)) pending.push_back(action::RunCommand{*command});
  }
}

void quick_commands(ServerView& view, bool busy, Pending& pending) {
  FlowRow row;
  row.next(hint_width("Hazır:"));
  hint_inline("Hazır:");
  for (const QuickCommand& q : kQuickCommands) {
    row.next(button_width(q.label));
    if (button(q.label, !busy)) {
      view.command = q.command;
      pending.push_back(action::RunCommand{q.command});
    }
  }
}

}  // namespace

void terminal_tab(ServerView& view, bool busy, Pending& pending) {
  space(6.0f);
  card([&] {
    section_heading("Komut çalıştır");
    hint("Sunucuda tek bir komut çalıştırır; çıktı alttaki kayıt penceresinde görünür. Etkileşimli programlar (nano, "
         "top) desteklenmez.");
    command_row(view, busy, pending);
    space(4.0f);
    quick_commands(view, busy, pending);
  });
}

// ---- rules (read by the tests without a window) ----

std::optional<std::string> command_to_run(std::string_view command, bool busy) {
  if (busy) return std::nullopt;
  const std::string_view t = trim_unicode(command);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace qj
