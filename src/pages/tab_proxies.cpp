// "Proxyler": the proxy list last read for the shown kind with its export to the clipboard or a file, and
// the proxy test from this computer. Long lists and result tables lay out only the rows in view.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "checker/proxy_line.hpp"
#include "pages/tab_proxies_model.hpp"
#include "pages/tabs.hpp"
#include "remote/markers.hpp"
#include "ui/layout.hpp"
#include "ui/text.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

// The pill and timestamp appear only once a list has been read; before that, only the title is
// drawn.
void proxy_list_heading(AddressKind kind, const SavedList* list, ProxyProtocol protocol) {
  const std::string title = fmt::format("{} proxy listesi", kind_word(kind));
  bold_text(title, 15.5f);
  if (!list) return;
  ImGui::SameLine();
  pill(fmt::format("{} proxy", list->count), kAccent);
  ImGui::SameLine();
  hint_inline(fmt::format("{} · {} alındı", protocol_display(protocol), relative_time(list->updated)));
}

void export_format_choices(ExportFormat& format) {
  // Casts 0 to 3 to ExportFormat, the four values export_format_label names.
  for (int i = 0; i < 4; ++i) {
    const auto f = static_cast<ExportFormat>(i);
    const std::string text(export_format_label(f));
    if (ImGui::Selectable(text.c_str(), format == f)) format = f;
    observe_item(text);
  }
}

void proxy_list_toolbar(bool busy, Pending& pending, AddressKind kind, ExportFormat& format, const SavedList* list,
                        ProxyProtocol protocol, const Server& server) {
  FlowRow row;
  row.next(button_width("Sunucudan yenile"));
  if (button("Sunucudan yenile", !busy))
    pending.push_back(action::Service{static_cast<uint32_t>(ServiceAction::Refresh), 500, kind});
  const std::string current(export_format_label(format));
  // The combo is as wide as its longest label plus 40 pixels of room for the arrow.
  const float combo_w = text_width("protokol://kullanıcı:şifre@ip:port") + 40.0f;
  row.next(text_width("Biçim:") + ImGui::GetStyle().ItemSpacing.x + combo_w);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Biçim:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(combo_w);
  if (ImGui::BeginCombo("##bicim", current.c_str())) {
    export_format_choices(format);
    ImGui::EndCombo();
  }
  // list is dereferenced only when a press is reported, and both export buttons are enabled only
  // while can_export holds.
  const bool can_export = list && !list->text.empty();
  row.next(button_width("Kopyala"));
  if (button("Kopyala", can_export))
    pending.push_back(action::CopyText{"Proxy listesi", format_proxy_list(list->text, format, protocol)});
  row.next(button_width(".txt olarak kaydet"));
  // The file name is the host followed by "-ipv4-proxy.txt" or "-ipv6-proxy.txt".
  if (primary_button(".txt olarak kaydet", can_export))
    pending.push_back(action::SaveTextFile{
        fmt::format("{}-{}-proxy.txt", file_name_host(server.host), kind == AddressKind::Ipv4 ? "ipv4" : "ipv6"),
        format_proxy_list(list->text, format, protocol)});
}

void proxy_list_row(std::size_t number, std::string_view line) {
  const std::string num = fmt::format("{:>6}", number);
  coloured_text(num, kHintColour, false);
  ImGui::SameLine();
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
}

// The line spans come from the tab's cache, so each visible row only slices text without splitting
// the list again.
void proxy_list_scroll(const ListCache& lines, std::string_view text, float width) {
  FontScope mono(FontFamily::Monospace, 13.0f);
  const float row_h = ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y;
  // The box grows with the list up to 260 pixels. With row_h 20, 5 lines give 104 pixels, while
  // 100 lines stop at 260 and scroll.
  const float height = std::min(260.0f, row_h * static_cast<float>(lines.lines.size()) + 4.0f);
  if (ImGui::BeginChild("##proxy-listesi", ImVec2(width, height), false)) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(lines.lines.size()), row_h);
    // The clipper lays out only the rows in view; row numbers are 1-based.
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
        proxy_list_row(i + 1, cached_line(lines, text, static_cast<std::size_t>(i)));
    clipper.End();
  }
  ImGui::EndChild();
}

void test_controls(ServerView& view, const SavedList* list, CheckState& state, Pending& pending, AddressKind kind,
                   ProxyProtocol protocol) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("İlk");
  ImGui::SameLine();
  text_field("##test-adedi", view.test_count, 70.0f);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("proxy'yi");
  ImGui::SameLine();
  if (state.running) {
    if (danger_button("Durdur")) pending.push_back(action::StopProxyTest{});
  } else {
    // Both test buttons need a list with at least one proxy. test_count_value turns a blank or
    // non-numeric count into 100 and 0 into 1.
    const bool can = list && list->count != 0;
    const bool ipv4 = kind == AddressKind::Ipv4;
    const bool socks5 = protocol == ProxyProtocol::Socks5;
    if (primary_button("Test et", can))
      pending.push_back(
          action::StartProxyTest{first_non_blank_lines(list->text, test_count_value(view.test_count)), ipv4, socks5});
    ImGui::SameLine();
    if (button("Tümünü test et", can)) pending.push_back(action::StartProxyTest{non_blank_lines(list->text), ipv4, socks5});
  }
  // The warning is shown only for the installation whose AUTH metadata is "proxy4".
  const Installation* inst = find_installation(view, kind);
  if (inst && meta_value(*inst, "AUTH") == "proxy4")
    coloured_text("Uyarı: IP beyaz listesi açık: bu bilgisayarın IP'si listede değilse testler reddedilir.",
                  kCancelledColour);
}

void test_summary(const CheckSummary& counts, std::size_t total, const CheckState& state,
                  const std::optional<std::string>& average) {
  FlowRow row;
  const std::string tested = fmt::format("{}/{} test edildi", counts.tested, total);
  row.next(pill_width(tested));
  pill(tested, Rgba{37, 99, 235, 255});
  const std::string working = fmt::format("{} çalışıyor", counts.working);
  row.next(pill_width(working));
  pill(working, kSuccess);
  const std::string failed = fmt::format("{} hatalı", counts.failed);
  row.next(pill_width(failed));
  // The failed pill turns red only when at least one proxy failed.
  pill(failed, counts.failed > 0 ? kError : kHintColour);
  if (average) {
    row.next(hint_width(*average));
    hint_inline(*average);
  }
  if (state.elapsed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*state.elapsed).count();
    // A negative elapsed time is clamped to zero before formatting.
    const std::string text = fmt::format("· {}", format_duration(static_cast<uint64_t>(std::max<int64_t>(0, secs))));
    row.next(hint_width(text));
    hint_inline(text);
  }
}

void test_filter_row(ServerView& view, const SavedList& list, const CheckState& state, Pending& pending,
                     const Server& server) {
  TestFilter& filter = view.test_filter;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Göster:");
  const char* labels[] = {"Tümü", "Çalışanlar", "Hatalılar"};
  for (int i = 0; i < 3; ++i) {
    ImGui::SameLine();
    if (ImGui::RadioButton(labels[i], filter == static_cast<TestFilter>(i))) filter = static_cast<TestFilter>(i);
    observe_item(labels[i]);
  }
  ImGui::SameLine();
  // Enabled only while no test runs and a working result matches a line of the shown list.
  // any_working may set frame_wanted so that a long list keeps being scanned on later frames.
  const bool any = !state.running && view.proxies->any_working(list.text, state.rows, view.frame_wanted);
  if (button("Çalışanları kaydet", any)) {
    // The key index of the list is built only at the press. The saved lines are joined with LF,
    // unlike the CRLF of the export.
    const std::vector<std::string> lines = working_lines(state.rows, index_lines_by_key(list.text));
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) content += "\n";
      content += lines[i];
    }
    pending.push_back(action::SaveTextFile{fmt::format("{}-calisan-proxy.txt", file_name_host(server.host)), content});
  }
}

// The next cell of a result row, its text moved down to the middle of the row.
void result_cell(float text_offset) {
  ImGui::TableNextColumn();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
}

// Rows are drawn exactly as high as the clipper steps over them (`row_h`), so the box holds no empty
// band below the rows.
void test_result_row(const CheckRow& row, float row_h) {
  // Rows are at least 18 pixels high.
  ImGui::TableNextRow(0, std::max(18.0f, row_h));
  // This centres the text vertically. For example, row_h 26, a line height of 16 and cell padding
  // 2 give (26 - 16) * 0.5 - 2 = 3.
  const float offset =
      std::max(0.0f, (row_h - ImGui::GetTextLineHeight()) * 0.5f - ImGui::GetStyle().CellPadding.y);
  result_cell(offset);
  {
    FontScope mono(FontFamily::Monospace, 13.0f);
    ImGui::TextUnformatted(row.label.c_str());
  }
  result_cell(offset);
  // An unfinished row shows only the ellipsis, and its last two cells stay empty.
  if (!row.done) {
    coloured_text("…", kHintColour, false);
    return;
  }
  if (row.ok) {
    coloured_text("Çalışıyor", kSuccess, false);
    result_cell(offset);
    // A working row without a latency shows "0 ms".
    const std::string ms = fmt::format("{} ms", row.ms ? latency_text(*row.ms) : std::string("0"));
    ImGui::TextUnformatted(ms.c_str());
    result_cell(offset);
    FontScope mono(FontFamily::Monospace, 13.0f);
    const std::string warn = row.warning.empty() ? std::string() : fmt::format("(uyarı: {})", row.warning);
    const std::string text = fmt::format("{} {}", row.ip, warn);
    ImGui::TextUnformatted(text.c_str());
  } else {
    coloured_text("Hatalı", kError, false);
    // A failed row leaves the latency cell empty and puts its error in the fourth column.
    result_cell(offset);
    result_cell(offset);
    coloured_text(row.error, kError, false);
  }
}

void test_results_grid(const std::vector<CheckRow>& rows, const std::vector<std::size_t>& shown) {
  // The same row_h drives the clipper and the rows' drawn height, so scrolling lines up with the
  // rows.
  const float row_h = 22.0f + ImGui::GetStyle().ItemSpacing.y;
  const float height = std::min(300.0f, row_h * static_cast<float>(shown.size()) + 8.0f);
  if (ImGui::BeginChild("##test-sonuclari", ImVec2(0, height), false)) {
    if (ImGui::BeginTable("##sonuc", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(shown.size()), row_h);
      while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) test_result_row(rows[shown[i]], row_h);
      clipper.End();
      ImGui::EndTable();
    }
  }
  ImGui::EndChild();
}

// The list card over lines already split (the tab keeps them between frames).
void list_section(AddressKind kind, const SavedList* list, ProxyProtocol protocol, bool busy, Pending& pending,
                  ExportFormat& format, const Server& server, const ListCache& lines) {
  proxy_list_heading(kind, list, protocol);
  proxy_list_toolbar(busy, pending, kind, format, list, protocol, server);
  space(4.0f);
  if (!list) {
    hint("Liste henüz alınmadı. Kurulum yaptıysanız \"Sunucudan yenile\"ye basın.");
    return;
  }
  framed([&](float width) { proxy_list_scroll(lines, list->text, width); }, true, std::nullopt);
}

}  // namespace

void proxy_test_section(ServerView& view, const SavedList* list, CheckState& state, Pending& pending,
                        AddressKind kind, ProxyProtocol protocol, const Server& server) {
  section_heading("Proxy testi (bu bilgisayardan)");
  hint("Her proxy üzerinden IP gösteren servise bağlanılır: çalışıyor mu, gecikme ve çıkış IP'si.");
  test_controls(view, list, state, pending, kind, protocol);
  // No rows means no test has been started since the rows were last cleared, so only the controls
  // are drawn.
  if (state.rows.empty()) return;
  ProxiesTabState& tab = *view.proxies;
  // This compares the tested text with the current list. Results are shown only when they came
  // from this kind's list as it is now.
  tab.refresh(kind, list, &state, view.test_filter);
  if (!tab.results_shown()) return;
  const CheckSummary counts = tab.results().counts;
  test_summary(counts, state.rows.size(), state, average_latency_text(tab.results()));
  if (state.running) {
    // The row count is floored at 1 to avoid dividing by zero, and the fraction is capped at 1.
    const float fraction =
        std::min(1.0f, static_cast<float>(counts.tested) / static_cast<float>(std::max<std::size_t>(state.rows.size(), 1)));
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, to_vec4(kAccent));
    ImGui::ProgressBar(fraction, ImVec2(-1.0f, 6.0f), "");
    ImGui::PopStyleColor();
  }
  test_filter_row(view, *list, state, pending, server);
  // A radio button may have changed the filter in this frame, so refreshing again keeps shown
  // consistent with it before the grid is drawn.
  tab.refresh(kind, list, &state, view.test_filter);  // the filter may have changed just now
  test_results_grid(state.rows, tab.results().shown);
}

void proxies_tab(const Server& server, ServerView& view, bool busy, Pending& pending) {
  space(6.0f);
  kind_selector(view, server);
  const AddressKind kind = view.shown_kind;
  const SavedList* list = find_saved_list(server, kind);
  const ProxyProtocol protocol = shown_protocol(view, server, kind);
  // The line cache is refreshed before the card, so lines() matches the list drawn in this frame.
  view.proxies->refresh(kind, list);
  card([&] { list_section(kind, list, protocol, busy, pending, view.export_format, server, view.proxies->lines()); });
  space(8.0f);
  // A local copy of the shared pointer keeps the checker state alive while its mutex is held.
  std::shared_ptr<CheckState> state = view.checker;
  // The lock covers the whole test card, so rows, settled indices and running are all read at one
  // consistent moment.
  std::lock_guard lock(state->mutex);
  card([&] { proxy_test_section(view, list, *state, pending, kind, protocol, server); });
}

}  // namespace qj
