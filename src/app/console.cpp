#include "app/console.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "app/app.hpp"
#include "remote/text.hpp"
#include "ui/layout.hpp"
#include "ui/text.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

uint64_t elapsed_seconds(const Job& job) {
  const auto end = job.finished.value_or(std::chrono::steady_clock::now());
  if (end < job.started) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end - job.started).count());
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

void progress_bar(float progress, float width) {
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, to_vec4(kAccent));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::ProgressBar(std::clamp(progress, 0.0f, 1.0f), ImVec2(width, 6.0f), "");
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

// Buttons laid out from the right edge leftwards: each call places one item ending at `right`.
struct RightToLeft {
  float right;
  float y;
  void place(float width) {
    right -= width;
    ImGui::SetCursorScreenPos(ImVec2(right, y));
    right -= ImGui::GetStyle().ItemSpacing.x;
  }
};

// The width of the "Diğer işler" picker at the toolbar's left end.
constexpr float kPickerWidth = 220.0f;
// The width of the minimized bar's progress bar.
constexpr float kBarProgressWidth = 160.0f;

// The toolbar's width as console_toolbar lays it out: four buttons, the picker and the gaps between.
float toolbar_width() {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  return button_width("Gizle") + button_width("İptal et") + button_width("Kaydı kaydet") + button_width("Kopyala") +
         kPickerWidth + 4 * gap;
}

struct HeaderTexts {
  std::string title;
  std::string detail;  // "· {stage} · {elapsed}"
};

// The title (bold at `title_size`) and the stage with the elapsed time (a hint) as they fit in `room`
// points beside each other: shortened with "…", the stage and time kept whole as long as the title keeps
// a third of the room (a long server name is what makes the title long), then the stage shortened, the
// elapsed time last.
HeaderTexts fit_header(const ConsoleSnapshot& snap, float title_size, float room) {
  const std::string elapsed = format_duration(snap.elapsed);
  HeaderTexts out{snap.title, fmt::format("· {} · {}", snap.stage, elapsed)};
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float detail_width = hint_width(out.detail);
  FontScope bold(FontFamily::Bold, title_size);
  if (text_width(out.title) + gap + detail_width <= room) return out;
  out.title = fit_text(out.title, std::max(room - gap - detail_width, room / 3), FontFamily::Bold, title_size);
  const float detail_room = room - gap - text_width(out.title);
  if (detail_width <= detail_room) return out;
  const std::string frame = fmt::format("·  · {}", elapsed);
  const std::string stage = fit_text(snap.stage, detail_room - hint_width(frame), FontFamily::Proportional, 12.5f);
  out.detail = stage.empty() ? fit_text(fmt::format("· {}", elapsed), detail_room, FontFamily::Proportional, 12.5f)
                             : fmt::format("· {} · {}", stage, elapsed);
  return out;
}

// The header's row left of `right`: the status pill, the title and the stage with the elapsed time, none
// of them past `right`.
void header_row(const ConsoleSnapshot& snap, float title_size, float right) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const std::string_view word = status_word(snap.status.kind);
  const float room = right - ImGui::GetCursorScreenPos().x - pill_width(word) - gap;
  const HeaderTexts texts = fit_header(snap, title_size, room);
  pill(word, status_colour(snap.status.kind));
  ImGui::SameLine();
  bold_text(texts.title, title_size);
  ImGui::SameLine();
  hint(texts.detail);
}

void console_toolbar(App& app, const ConsoleSnapshot& snap, float right, float y) {
  RightToLeft row{right, y};
  row.place(button_width("Gizle"));
  if (button("Gizle")) app.console_minimized = true;
  // The place of "İptal et" stays taken when the job is not running, so the buttons to its left never
  // move under the pointer when the job ends (a click meant for "İptal et" would save the log instead).
  row.place(button_width("İptal et"));
  if (snap.status.is_running() && danger_button("İptal et")) cancel_job_id(app.ops, snap.job_id);
  const bool has_log = !snap.log.empty();
  row.place(button_width("Kaydı kaydet"));
  if (button("Kaydı kaydet", has_log)) save_console_log(app, snap.log);
  row.place(button_width("Kopyala"));
  if (button("Kopyala", has_log)) app.pending_copy = snap.log;
  row.place(kPickerWidth);
  ImGui::SetNextItemWidth(kPickerWidth);
  if (ImGui::BeginCombo("##isler", "Diğer işler")) {
    // Escape closes the list as it closes the dialogs (ImGui leaves that to keyboard navigation, which
    // the window does not use).
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
    for (const RecentJob& job : snap.recent_jobs) {
      const std::string text = fmt::format("{} · {}##{}", job.title, picker_word(job.status.kind), job.job_id);
      if (ImGui::Selectable(text.c_str(), job.job_id == snap.job_id)) app.console_job = job.job_id;
      observe_item(text);
    }
    ImGui::EndCombo();
  }
}

void console_log_view(const std::string& log) {
  const bool dark = dark_theme();
  const Rgba fill = dark ? Rgba{18, 18, 18, 255} : Rgba{16, 22, 29, 255};
  ImGui::PushStyleColor(ImGuiCol_ChildBg, to_vec4(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 10.0f));
  ImGui::BeginChild("konsol", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PushFont(font_for(FontFamily::Monospace, 13.0f));
  const std::vector<std::size_t> starts = log_row_starts(log);
  const std::string_view all(log);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(starts.size()), ImGui::GetTextLineHeightWithSpacing());
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const std::size_t from = starts[i];
      const std::size_t to = i + 1 < static_cast<int>(starts.size()) ? starts[i + 1] - 1 : all.size();
      const std::string_view line = all.substr(from, to - from);
      const std::string shown = log_line_display(line);
      ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(log_line_colour(line)));
      ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
      ImGui::PopStyleColor();
    }
  }
  // Follow new lines only while the view is at the bottom; a user who scrolled up stays there.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) ImGui::SetScrollHereY(1.0f);
  ImGui::PopFont();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

}  // namespace

void save_console_log(App& app, const std::string& log) {
  if (!app.hooks.save_dialog) return;
  auto path = app.hooks.save_dialog("nerkoproxy-kayit.txt", false);
  if (!path) return;
  std::string error;
  if (!write_text_file(*path, log_file_text(log), error)) push_notice(app, fmt::format("Kaydedilemedi: {}", error), false);
}

std::optional<ConsoleSnapshot> console_snapshot(JobTable& table, std::optional<uint64_t> console_job,
                                                std::optional<uint64_t> selected) {
  std::lock_guard lock(table.mu);
  const Job* job = nullptr;
  if (console_job) job = find_job(table.jobs, *console_job);
  if (!job && selected) {
    for (auto it = table.jobs.rbegin(); it != table.jobs.rend(); ++it)
      if (it->server_id == *selected) {
        job = &*it;
        break;
      }
  }
  if (!job) return std::nullopt;
  ConsoleSnapshot snap;
  snap.job_id = job->id;
  snap.status = job->status;
  snap.title = job->title;
  snap.stage = job->stage;
  snap.progress = job->progress;
  snap.elapsed = elapsed_seconds(*job);
  if (job->log.size() <= kConsoleLogBytes) snap.log = job->log;
  else snap.log = job->log.substr(next_char_boundary(job->log, job->log.size() - kConsoleLogBytes));
  for (auto it = table.jobs.rbegin(); it != table.jobs.rend() && snap.recent_jobs.size() < kConsoleRecentJobs; ++it)
    snap.recent_jobs.push_back({it->title, it->id, it->status});
  return snap;
}

std::string_view status_word(JobStatus::Kind kind) {
  switch (kind) {
    case JobStatus::Kind::Running: return "Sürüyor";
    case JobStatus::Kind::Ok: return "Başarılı";
    case JobStatus::Kind::Failed: return "Başarısız";
    case JobStatus::Kind::Cancelled: return "İptal edildi";
  }
  return "";
}

std::string_view picker_word(JobStatus::Kind kind) {
  switch (kind) {
    case JobStatus::Kind::Running: return "sürüyor";
    case JobStatus::Kind::Ok: return "başarılı";
    case JobStatus::Kind::Failed: return "başarısız";
    case JobStatus::Kind::Cancelled: return "iptal";
  }
  return "";
}

Rgba status_colour(JobStatus::Kind kind) {
  switch (kind) {
    case JobStatus::Kind::Running: return kAccent;
    case JobStatus::Kind::Ok: return kSuccess;
    case JobStatus::Kind::Failed: return kError;
    case JobStatus::Kind::Cancelled: return kCancelledColour;
  }
  return kAccent;
}

Rgba log_line_colour(std::string_view line) {
  if (line.find("✗") != std::string_view::npos || line.find("HATA") != std::string_view::npos || line.starts_with("✖"))
    return {248, 113, 113, 255};
  if (line.find("✅") != std::string_view::npos || line.find("başarılı") != std::string_view::npos ||
      line.find("BAŞARILI") != std::string_view::npos)
    return {52, 211, 153, 255};
  return {213, 219, 227, 255};
}

std::string log_line_display(std::string_view line) {
  // Server output is cleaned before it is logged; a field a job read out of it (an interface name, a
  // failure reason) could still carry a control or a bidirectional override, and every row passes here.
  std::string s = terminal_text(line);
  if (s.find('\xE2') == std::string::npos) return s;  // every replaced symbol starts with this byte
  replace_all(s, "✅", "[OK]");
  replace_all(s, "✗", "X");
  replace_all(s, "✓", "+");
  replace_all(s, "⚠", "!");
  return s;
}

std::vector<std::size_t> log_row_starts(std::string_view log) {
  std::vector<std::size_t> starts{0};
  const char* base = log.data();
  std::size_t pos = 0;
  while (pos < log.size()) {
    const void* hit = std::memchr(base + pos, '\n', log.size() - pos);
    if (!hit) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + 1;
    starts.push_back(pos);
  }
  return starts;
}

std::string log_file_text(std::string_view log) {
  std::string out;
  out.reserve(log.size() + log.size() / 16);
  for (char c : log) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

void console_bar(App& app, const ConsoleSnapshot& snap) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  ImGui::AlignTextToFramePadding();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float w = button_width("Kayıtları göster");
  header_row(snap, 13.5f, right - w - gap - (snap.status.is_running() ? kBarProgressWidth + gap : 0.0f));
  if (snap.status.is_running()) {
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6.0f);
    progress_bar(snap.progress, kBarProgressWidth);
  }
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - w), ImGui::GetCursorScreenPos().y));
  if (button("Kayıtları göster")) app.console_minimized = false;
}

void console_panel(App& app, const ConsoleSnapshot& snap) {
  space(6.0f);
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float row_y = ImGui::GetCursorScreenPos().y;
  // The header on the left; the toolbar is placed afterwards from the right edge on the same row.
  ImGui::BeginGroup();
  header_row(snap, 14.0f, right - toolbar_width() - ImGui::GetStyle().ItemSpacing.x);
  ImGui::EndGroup();
  const float after_header = ImGui::GetCursorScreenPos().y;
  console_toolbar(app, snap, right, row_y - 3.0f);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x,
                                   std::max(after_header, ImGui::GetItemRectMax().y + ImGui::GetStyle().ItemSpacing.y)));
  if (snap.status.is_running()) progress_bar(snap.progress, -1.0f);
  if (snap.status.kind == JobStatus::Kind::Ok) coloured_text(snap.status.text, kSuccess);
  if (snap.status.kind == JobStatus::Kind::Failed) coloured_text(snap.status.text, kError);
  console_log_view(snap.log);
}

}  // namespace qj
