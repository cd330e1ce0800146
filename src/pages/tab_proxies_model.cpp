#include "pages/tab_proxies_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "checker/proxy_line.hpp"
#include "pages/lines.hpp"
#include "pages/view.hpp"
#include "remote/markers.hpp"
#include "text/number.hpp"
#include "text/space.hpp"

namespace qj {

// ---- list and export ----

ProxyProtocol shown_protocol(const ServerView& view, const Server& server, AddressKind kind) {
  if (const Installation* inst = find_installation(view, kind))
    return meta_value(*inst, "PTYPE") == "socks" ? ProxyProtocol::Socks5 : ProxyProtocol::Http;
  if (server.last_form && server.last_form->kind == kind) return server.last_form->protocol;
  return ProxyProtocol::Http;
}

std::string_view protocol_word(ProxyProtocol protocol) { return protocol == ProxyProtocol::Socks5 ? "socks5" : "http"; }
std::string_view protocol_display(ProxyProtocol protocol) {
  return protocol == ProxyProtocol::Socks5 ? "SOCKS5" : "HTTP";
}

std::string_view export_format_label(ExportFormat format) {
  switch (format) {
    case ExportFormat::IpPortUserPass: return "ip:port:kullanıcı:şifre";
    case ExportFormat::UserPassAtIpPort: return "kullanıcı:şifre@ip:port";
    case ExportFormat::ProtocolUrl: return "protokol://kullanıcı:şifre@ip:port";
    case ExportFormat::IpPortOnly: return "yalnız ip:port";
  }
  return "";
}

std::optional<std::string> format_export_line(std::string_view line, ExportFormat format, std::string_view word) {
  auto entry = parse_proxy_line(line);
  if (!entry) return std::nullopt;
  const std::string key = proxy_key(*entry);
  const bool creds = !entry->user.empty();
  switch (format) {
    case ExportFormat::IpPortUserPass:
      return creds ? fmt::format("{}:{}:{}:{}", entry->host, entry->port, entry->user, entry->pass) : key;
    case ExportFormat::UserPassAtIpPort: return creds ? fmt::format("{}:{}@{}", entry->user, entry->pass, key) : key;
    case ExportFormat::ProtocolUrl:
      return creds ? fmt::format("{}://{}:{}@{}", word, entry->user, entry->pass, key) : fmt::format("{}://{}", word, key);
    case ExportFormat::IpPortOnly: return key;
  }
  return key;
}

std::string format_proxy_list(std::string_view text, ExportFormat format, ProxyProtocol protocol) {
  const std::string_view word = protocol_word(protocol);
  std::string out;
  bool first = true;
  // Every stretch between LFs, the last one too: a CR left at the end of one is trimmed by the parser.
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view segment = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto line = format_export_line(segment, format, word)) {
      if (!first) out += "\r\n";
      out += *line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// ---- test ----

std::vector<std::string> first_non_blank_lines(std::string_view text, uint64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  for (std::string_view line : split_lines(text)) {
    if (!non_blank_line(line)) continue;
    out.emplace_back(line);
    if (out.size() >= n) break;
  }
  return out;
}

std::vector<std::string> non_blank_lines(std::string_view text) {
  return first_non_blank_lines(text, std::numeric_limits<uint64_t>::max());
}

uint64_t test_count_value(std::string_view text) {
  auto n = parse_unsigned(trim_unicode(text));
  if (!n) return 100;
  return *n == 0 ? 1 : *n;
}

bool result_matches_filter(TestFilter filter, const CheckRow& row) {
  switch (filter) {
    case TestFilter::All: return true;
    case TestFilter::Working: return row.done && row.ok;
    case TestFilter::Failed: return row.done && !row.ok;
  }
  return true;
}

std::vector<std::size_t> filtered_results(const std::vector<CheckRow>& rows, TestFilter filter) {
  std::vector<std::size_t> out;
  out.reserve(filter == TestFilter::All ? rows.size() : 0);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (result_matches_filter(filter, rows[i])) out.push_back(i);
  return out;
}

std::vector<std::string> working_lines(const std::vector<CheckRow>& rows,
                                       const std::map<std::string, std::string>& index) {
  std::vector<std::string> out;
  for (const CheckRow& row : rows) {
    if (!row.ok) continue;
    auto it = index.find(row.label);
    if (it != index.end()) out.push_back(it->second);
  }
  return out;
}

bool any_working_line(const std::vector<CheckRow>& rows, const std::map<std::string, std::string>& index) {
  for (const CheckRow& row : rows)
    if (row.ok && index.contains(row.label)) return true;
  return false;
}

std::optional<std::string> average_latency_text(const std::vector<CheckRow>& rows) {
  LatencyMs sum = 0;
  LatencyMs n = 0;
  for (const CheckRow& row : rows)
    if (row.ms) {
      sum += *row.ms;
      ++n;
    }
  if (n == 0) return std::nullopt;
  return fmt::format("ort. {} ms", latency_text(sum / n));
}

// ---- what the tab keeps between frames ----

namespace {

// The key of a plain "host:port[:...]" line as written in it, when the parser would write the very same
// text: printable ASCII only (nothing to trim), no comment, scheme, '@' or bracket, and the port in its
// shortest decimal form. Any other line goes through parse_proxy_line and proxy_key.
std::optional<std::string_view> written_key(std::string_view line) {
  if (line.empty() || line.front() == '#' || line.front() == '[') return std::nullopt;
  std::size_t first_colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c < 0x21 || c > 0x7E || c == '@' || c == '/') return std::nullopt;
    if (c == ':' && first_colon == std::string_view::npos) first_colon = i;
  }
  if (first_colon == std::string_view::npos) return std::nullopt;
  std::size_t end = line.find(':', first_colon + 1);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view port = line.substr(first_colon + 1, end - first_colon - 1);
  if (port.size() > 1 && port.front() == '0') return std::nullopt;
  if (!parse_digits(port, 65535)) return std::nullopt;
  return line.substr(0, end);
}

}  // namespace

bool refresh_list_cache(ListCache& cache, const SavedList* list) {
  if (!list) {
    if (!cache.some) return false;
    const uint64_t serial = cache.serial + 1;
    cache = ListCache();
    cache.serial = serial;
    return true;
  }
  if (cache.some && cache.revision == list->revision) return false;
  cache.some = true;
  cache.revision = list->revision;
  ++cache.serial;
  // Refilled in place: a list that arrives again has about as many lines as the last one, and memory
  // already in use costs nothing to write again.
  const std::string_view text = list->text;
  cache.lines.clear();
  cache.lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at = from;
    const std::string_view line = next_line(text, from);
    cache.lines.push_back(LineSpan{at, line.size()});
  }
  return true;
}

std::string_view cached_line(const ListCache& cache, std::string_view text, std::size_t i) {
  const LineSpan& span = cache.lines[i];
  return text.substr(span.at, span.size);
}

namespace {

uint8_t marks_of(const CheckRow& row) {
  return static_cast<uint8_t>((row.done ? ResultTally::kDone : 0) | (row.ok ? ResultTally::kOk : 0) |
                              (row.ms ? ResultTally::kLatency : 0));
}

bool marks_match(TestFilter filter, uint8_t m) {
  switch (filter) {
    case TestFilter::All: return true;
    case TestFilter::Working: return (m & ResultTally::kDone) && (m & ResultTally::kOk);
    case TestFilter::Failed: return (m & ResultTally::kDone) && !(m & ResultTally::kOk);
  }
  return true;
}

void count_marks(CheckSummary& counts, uint8_t m, int sign) {
  if (!(m & ResultTally::kDone)) return;
  counts.tested += static_cast<uint64_t>(sign);
  if (m & ResultTally::kOk) counts.working += static_cast<uint64_t>(sign);
}

std::size_t label_hash(std::string_view label) { return std::hash<std::string_view>{}(label); }

void note_working(ResultTally& tally, const std::vector<CheckRow>& rows, std::size_t row) {
  tally.working.emplace(label_hash(rows[row].label), row);
}

void rebuild_shown(ResultTally& tally) {
  tally.shown.clear();
  if (tally.filter == TestFilter::All) tally.shown.reserve(tally.marks.size());
  for (std::size_t i = 0; i < tally.marks.size(); ++i)
    if (marks_match(tally.filter, tally.marks[i])) tally.shown.push_back(i);
}

}  // namespace

void follow_results(ResultTally& tally, const CheckState& state, TestFilter filter) {
  const std::vector<CheckRow>& rows = state.rows;
  const bool again = !tally.some || tally.generation != state.generation || rows.size() < tally.rows ||
                     state.settled.size() < tally.settled;
  if (again) {
    const uint64_t version = tally.version;
    tally = ResultTally{};
    tally.some = true;
    tally.generation = state.generation;
    tally.version = version + 1;
    tally.filter = filter;
  }
  if (tally.filter != filter) {
    tally.filter = filter;
    rebuild_shown(tally);
    ++tally.version;
  }
  // Positions that the filter shows from now on: rows added at the end (in order), then settled rows.
  bool changed = false;
  bool reread = false;
  std::vector<std::size_t> joined;
  auto take = [&](std::size_t i) {
    const uint8_t before = tally.marks[i];
    const uint8_t now = marks_of(rows[i]);
    if (before == now) return;
    changed = true;
    count_marks(tally.counts, before, -1);
    count_marks(tally.counts, now, +1);
    // A latency is taken in once; a row does not get another one after it settled.
    if ((now & ResultTally::kLatency) && !(before & ResultTally::kLatency)) {
      tally.latency_sum += *rows[i].ms;
      ++tally.latency_rows;
    } else if (!(now & ResultTally::kLatency) && (before & ResultTally::kLatency)) {
      reread = true;  // its latency cannot be taken back exactly
    }
    if ((now & ResultTally::kOk) && !(before & ResultTally::kOk)) note_working(tally, rows, i);
    if (!(now & ResultTally::kOk) && (before & ResultTally::kOk)) reread = true;
    tally.marks[i] = now;
    const bool was = marks_match(tally.filter, before), is = marks_match(tally.filter, now);
    if (was && !is) reread = true;
    if (!was && is) joined.push_back(i);
  };
  if (rows.size() > tally.rows) {
    const std::size_t from = tally.rows;
    tally.marks.resize(rows.size(), 0);
    tally.rows = rows.size();
    changed = true;
    // Room for the batch's working rows at once rather than a rehash every few of them.
    const auto added_ok = std::count_if(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end(),
                                        [](const CheckRow& r) { return r.ok; });
    if (added_ok > 0) tally.working.reserve(tally.working.size() + static_cast<std::size_t>(added_ok));
    for (std::size_t i = from; i < rows.size(); ++i) {
      const uint8_t m = marks_of(rows[i]);
      tally.marks[i] = m;
      count_marks(tally.counts, m, +1);
      if (m & ResultTally::kLatency) {
        tally.latency_sum += *rows[i].ms;
        ++tally.latency_rows;
      }
      if (m & ResultTally::kOk) note_working(tally, rows, i);
      if (marks_match(tally.filter, m)) joined.push_back(i);
    }
  }
  if (state.settled.size() > tally.settled)
    tally.working.reserve(tally.working.size() + (state.settled.size() - tally.settled));
  for (; tally.settled < state.settled.size(); ++tally.settled) {
    const std::size_t i = state.settled[tally.settled];
    if (i < tally.rows) take(i);
  }
  if (!changed) return;
  ++tally.version;
  tally.counts.failed = tally.counts.tested - tally.counts.working;
  if (reread) {
    // Not a run's way of changing rows: take every row in again.
    tally.some = false;
    follow_results(tally, state, filter);
    return;
  }
  if (joined.empty()) return;
  if (!std::is_sorted(joined.begin(), joined.end())) std::sort(joined.begin(), joined.end());
  if (tally.shown.empty() || tally.shown.back() < joined.front()) {
    tally.shown.insert(tally.shown.end(), joined.begin(), joined.end());
  } else {
    const std::size_t mid = tally.shown.size();
    tally.shown.insert(tally.shown.end(), joined.begin(), joined.end());
    std::inplace_merge(tally.shown.begin(), tally.shown.begin() + static_cast<std::ptrdiff_t>(mid), tally.shown.end());
  }
}

std::optional<std::string> average_latency_text(const ResultTally& tally) {
  if (tally.latency_rows == 0) return std::nullopt;
  return fmt::format("ort. {} ms", latency_text(tally.latency_sum / tally.latency_rows));
}

bool working_label(const ResultTally& tally, const std::vector<CheckRow>& rows, std::string_view key) {
  if (tally.working.empty()) return false;
  const auto [first, last] = tally.working.equal_range(label_hash(key));
  for (auto it = first; it != last; ++it)
    if (it->second < rows.size() && rows[it->second].label == key) return true;
  return false;
}

std::optional<bool> any_working_listed_step(const ResultTally& tally, const std::vector<CheckRow>& rows,
                                            std::string_view text, std::size_t& from, std::size_t lines) {
  if (tally.working.empty()) return false;
  for (std::size_t n = 0; n < lines; ++n) {
    if (from >= text.size()) return false;
    const std::string_view line = next_line(text, from);
    if (const auto key = written_key(line)) {
      if (working_label(tally, rows, *key)) return true;
    } else if (const auto entry = parse_proxy_line(line)) {
      if (working_label(tally, rows, proxy_key(*entry))) return true;
    }
  }
  if (from >= text.size()) return false;
  return std::nullopt;
}

bool any_working_listed(const ResultTally& tally, const std::vector<CheckRow>& rows, std::string_view text) {
  std::size_t from = 0;
  return *any_working_listed_step(tally, rows, text, from, std::numeric_limits<std::size_t>::max());
}

// ---- what the tab keeps between frames, in one place ----

void ProxiesTabState::test_started(AddressKind kind, std::string text) { tested_ = Tested{kind, std::move(text)}; }

void ProxiesTabState::refresh(AddressKind kind, const SavedList* list, const CheckState* state, TestFilter filter) {
  kind_ = kind;
  ListCache& lines = lists_[slot(kind)];
  refresh_list_cache(lines, list);
  if (!state) return;
  // The test's rows were taken from the list of this kind as it is now (compared again only when the
  // lines were split again).
  results_shown_ = false;
  if (tested_ && tested_->kind == kind && list) {
    if (tested_->compared_serial != lines.serial || tested_->compared_serial == 0) {
      tested_->same = tested_->text == list->text;
      tested_->compared_serial = lines.serial;
    }
    results_shown_ = tested_->same;
  }
  if (results_shown_) follow_results(results_, *state, filter);
}

namespace {

// Lines of the shown list looked at per frame for "Çalışanları kaydet" (a few milliseconds at most).
constexpr std::size_t kAnswerLinesPerFrame = 5'000;

}  // namespace

// Asked again only when the rows taken in or the shown lines changed, and answered without the list's key
// index (that one is made at the press). When the first lines do not answer, the rest of a long list is
// looked through over the next frames; the answer stays no until a line answers yes.
bool ProxiesTabState::any_working(std::string_view text, const std::vector<CheckRow>& rows, bool& frame_wanted) {
  const ListCache& lines = lists_[slot(kind_)];
  if (results_.working.empty() || !lines.some) return false;
  auto& answer = any_working_;
  if (!answer || answer->version != results_.version || answer->serial != lines.serial || answer->kind != kind_)
    answer = WorkingAnswer{results_.version, lines.serial, kind_, 0, std::nullopt};
  if (!answer->any) {
    answer->any = any_working_listed_step(results_, rows, text, answer->from, kAnswerLinesPerFrame);
    if (!answer->any) frame_wanted = true;
  }
  return answer->any.value_or(false);
}

}  // namespace qj
