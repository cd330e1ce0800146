// "Loglar": the connection log of the shown installation, fetched on request, filtered here and saved
// whole to a text file.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "pages/lines.hpp"
#include "pages/tabs.hpp"
#include "pages/unicode.hpp"
#include "pages/view.hpp"
#include "store/records.hpp"
#include "text/space.hpp"
#include "ui/layout.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

// The line counts offered by the "Son … satır" combo.
constexpr uint32_t kLogLineChoices[] = {200, 500, 1000, 2000, 5000};

void logs_heading(AddressKind kind, const FetchedLogs* logs) {
  bold_text(fmt::format("{} bağlantı kayıtları", kind_word(kind)), 15.5f);
  if (!logs) return;
  ImGui::SameLine();
  if (logs->log_on) pill("Log açık", kSuccess);
  else pill("Log kapalı", kHintColour);
  ImGui::SameLine();
  // The size line is drawn only when logs for the kind were fetched.
  hint_inline(log_size_text(logs->size));
}

void log_line_choices(uint32_t& lines) {
  for (uint32_t n : kLogLineChoices) {
    const std::string text = std::to_string(n);
    // A stored count not in this list leaves no entry highlighted.
    if (ImGui::Selectable(text.c_str(), lines == n)) lines = n;
    observe_item(text);
  }
}

void logs_controls(const Server& server, ServerView& view, const FetchedLogs* logs, bool busy, Pending& pending) {
  FlowRow row;
  // The label, the 80 px combo and the second label, with their two gaps, are reserved as one flow
  // item so they stay on one line.
  row.next(text_width("Son") + 80.0f + text_width("satır") + 2 * ImGui::GetStyle().ItemSpacing.x);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Son");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(80.0f);
  const std::string current = std::to_string(view.log_lines);
  if (ImGui::BeginCombo("##log-satir", current.c_str())) {
    log_line_choices(view.log_lines);
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("satır");
  row.next(button_width("Logları getir"));
  if (primary_button("Logları getir", !busy))
    pending.push_back(action::Service{static_cast<uint32_t>(ServiceAction::Logs), view.log_lines, view.shown_kind});
  row.next(button_width("Log dosyasını temizle"));
  if (button("Log dosyasını temizle", !busy))
    pending.push_back(action::Service{static_cast<uint32_t>(ServiceAction::ClearLogs), 500, view.shown_kind});
  row.next(180.0f);
  text_field("##log-suz", view.log_filter, 180.0f, "Süz (IP, port…)");
  if (logs) {
    row.next(button_width("Kaydet"));
    // "Kaydet" is disabled when nothing was fetched. It saves the whole fetched text, not the
    // filtered lines.
    if (button("Kaydet", !logs->text.empty()))
      pending.push_back(action::SaveTextFile{log_file_name(server.host, view.shown_kind), logs->text});
  }
}

void log_view_rows(const std::vector<std::string_view>& lines, int first, int last) {
  // Begin and end pointers are passed, so the views need no terminating zero.
  for (int i = first; i < last; ++i) ImGui::TextUnformatted(lines[i].data(), lines[i].data() + lines[i].size());
}

void log_view_scroll(const std::vector<std::string_view>& lines, float width) {
  FontScope mono(FontFamily::Monospace, 13.0f);
  const float row_h = ImGui::GetTextLineHeightWithSpacing();
  // The height grows with the line count and is capped at 420: 10 lines at 17 px plus 24 give 194.
  const float height = std::min(420.0f, row_h * static_cast<float>(lines.size()) + 24.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("##log-gorunumu", ImVec2(width, height), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGuiListClipper clipper;
    // The clipper lays out only the visible rows. It depends on every row being row_h tall, which
    // the single monospace font keeps true.
    clipper.Begin(static_cast<int>(lines.size()), row_h);
    while (clipper.Step()) log_view_rows(lines, clipper.DisplayStart, clipper.DisplayEnd);
    clipper.End();
  }
  // EndChild is paired with BeginChild whatever it returned. The colour pop then matches the push
  // made before it.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace

void logs_tab(const Server& server, ServerView& view, bool busy, Pending& pending) {
  space(6.0f);
  kind_selector(view, server);
  card([&] {
    auto it = view.fetched_logs.find(view.shown_kind);
    // fetched_logs is keyed by kind. A missing entry means nothing has been fetched for the shown
    // kind.
    const FetchedLogs* logs = it == view.fetched_logs.end() ? nullptr : &it->second;
    logs_heading(view.shown_kind, logs);
    logs_controls(server, view, logs, busy, pending);
    if (!logs) {
      hint("Logları görmek için \"Logları getir\"e basın.");
      return;
    }
    // This hint is shown only when logging is off and the fetch returned no text.
    if (!logs->log_on && logs->text.empty()) hint("Log kaydı kapalı. Yönetim sekmesinden açabilirsiniz.");
    // The filter is trimmed and lower-cased once per frame, not once per line.
    const std::string prepared = prepare_log_filter(view.log_filter);
    std::vector<std::string_view> kept;
    for (std::string_view line : split_lines(logs->text))
      if (line_matches_filter(prepared, line)) kept.push_back(line);
    hint(fmt::format("{} satır", kept.size()));
    const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_FrameBg);
    // Converts a float channel to a byte with clamping and rounding, e.g. 0.5 becomes 128.
    auto channel = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    const Rgba field{channel(bg.x), channel(bg.y), channel(bg.z), channel(bg.w)};
    framed([&](float width) { log_view_scroll(kept, width); }, false, field);
  });
}

// ---- rules (read by the tests without a window) ----

std::string prepare_log_filter(std::string_view filter) { return lower_unicode(trim_unicode(filter)); }

bool line_matches_filter(std::string_view prepared, std::string_view line) {
  if (prepared.empty()) return true;
  // Only the line is lower-cased here. `prepared` must already be lower-cased, or an upper-case
  // filter never matches.
  return lower_unicode(line).find(prepared) != std::string::npos;
}

std::string log_size_text(uint64_t bytes) {
  // Bytes are divided by 1048576 and shown with one decimal: 1572864 gives "1.5".
  return fmt::format("dosya: {:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string log_file_name(std::string_view host, AddressKind kind) {
  // Any kind other than Ipv4 is named "ipv6".
  return fmt::format("{}-{}-log.txt", file_name_host(host), kind == AddressKind::Ipv4 ? "ipv4" : "ipv6");
}

}  // namespace qj
