#include "pages/logic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "checker/proxy_line.hpp"
#include "checker/text.hpp"
#include "platform/files.hpp"
#include "remote/markers.hpp"
#include "remote/spec.hpp"

namespace qj {

std::string_view kind_word(AddressKind kind) { return kind == AddressKind::Ipv4 ? "IPv4" : "IPv6"; }

AddressKind installation_kind(const Installation& inst) { return inst.ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6; }

const Installation* find_installation(const ServerView& view, AddressKind kind) {
  if (!view.install_status) return nullptr;
  for (const Installation& inst : view.install_status->installations)
    if (installation_kind(inst) == kind) return &inst;
  return nullptr;
}

bool parses_as_ip(std::string_view text) { return is_ip_text(text); }

namespace {

// One code point from UTF-8; invalid bytes pass through one at a time as themselves (cp = -1).
struct Decoded {
  int32_t cp;
  std::size_t len;
};

Decoded decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {static_cast<int32_t>(((b & 0x1F) << 6) | at(1)), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {static_cast<int32_t>(((b & 0x0F) << 12) | (at(1) << 6) | at(2)), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {static_cast<int32_t>(((b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3)), 4};
  return {-1, 1};
}

void encode(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t lower_cp(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x460 && c <= 0x4FF && c % 2 == 0 && !(c >= 0x482 && c <= 0x489)) return c + 1;
  return c;
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (d.cp < 0) {
      out += text[i];
    } else if (d.cp == 0x130) {
      out += "i\xCC\x87";  // İ lowers to i followed by a combining dot above
    } else {
      encode(out, lower_cp(static_cast<uint32_t>(d.cp)));
    }
    i += d.len;
  }
  return out;
}

// ---- server list ----

StatusWord status_word(const ServerView* view) {
  if (!view || !view->install_status) return {"durum bilinmiyor", kHintColour};
  const auto& insts = view->install_status->installations;
  if (insts.empty() && view->install_status->hidden) return {"kurulumlar görülemiyor", kHintColour};
  if (insts.empty()) return {"kurulum yok", kHintColour};
  if (std::ranges::any_of(insts, [](const Installation& i) { return i.running; })) {
    uint64_t total = 0;
    for (const Installation& i : insts) total += i.count;
    return {fmt::format("çalışıyor · {} proxy", total), kSuccess};
  }
  return {"durdurulmuş", kCancelledColour};
}

bool server_matches_search(const Server& server, std::string_view key) {
  if (key.empty()) return true;
  if (lower_unicode(server_label(server)).find(key) != std::string::npos) return true;
  return server.host.find(key) != std::string::npos;
}

// ---- page frame ----

std::string uptime_text(uint64_t seconds) {
  if (seconds >= 86400) return fmt::format("{} gün {} sa", seconds / 86400, (seconds % 86400) / 3600);
  return fmt::format("{} sa {} dk", seconds / 3600, (seconds % 3600) / 60);
}

std::string install_chip_text(const Installation& inst) {
  return fmt::format("{}: {} · {} proxy", kind_word(installation_kind(inst)), inst.running ? "çalışıyor" : "durdurulmuş",
                     inst.count);
}

std::string page_title(const Server& server) {
  return trim_unicode(server.name).empty() ? server.host : server.name;
}

std::vector<AddressKind> kinds_present(const ServerView& view, const Server& server) {
  std::vector<AddressKind> kinds;
  auto add = [&](AddressKind k) {
    if (std::ranges::find(kinds, k) == kinds.end()) kinds.push_back(k);
  };
  if (view.install_status)
    for (const Installation& inst : view.install_status->installations) add(installation_kind(inst));
  for (const SavedList& list : server.lists) add(list.kind);
  return kinds;
}

bool settle_shown_kind(const std::vector<AddressKind>& kinds, AddressKind& shown) {
  if (kinds.empty()) return false;
  if (kinds.size() == 1) {
    shown = kinds.front();
    return false;
  }
  return true;
}

void apply_manage_error(std::string& manage_error, const std::string& frame_failure, bool any_pending) {
  if (!frame_failure.empty()) manage_error = frame_failure;
  else if (any_pending) manage_error.clear();
}

// ---- proxies: list and export ----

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

std::string file_name_host(std::string_view host) {
  std::string out(host);
  std::ranges::replace(out, '.', '-');
  std::ranges::replace(out, ':', '-');
  return out;
}

namespace {

// The line that starts at the byte `from`, without its "\n" or "\r\n"; moves `from` past it.
std::string_view next_line(std::string_view text, std::size_t& from) {
  const std::size_t nl = text.find('\n', from);
  std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  from = nl == std::string_view::npos ? text.size() : nl + 1;
  return line;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  split_lines_into(text, lines);
  return lines;
}

void split_lines_into(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t from = 0;
  while (from < text.size()) lines.push_back(next_line(text, from));
}

// ---- proxies: test ----

bool non_blank_line(std::string_view line) { return !trim_unicode(line).empty(); }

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

// ---- proxies: what the tab keeps between frames ----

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
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port.front() == '0')) return std::nullopt;
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return line.substr(0, end);
}

}  // namespace

LineIndex::LineIndex(std::string_view text) : text_(text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::size_t slots = 16;
  while (slots < lines * 2) slots *= 2;
  slots_.assign(slots, 0);
  entries_.reserve(lines);
  std::size_t from = 0;
  while (from < text.size()) {
    const std::string_view line = next_line(text, from);
    if (const auto key = written_key(line)) {
      put(*key, false, static_cast<std::size_t>(key->data() - text.data()), line);
    } else if (const auto entry = parse_proxy_line(line)) {
      const std::size_t at = own_keys_.size();
      own_keys_ += proxy_key(*entry);
      put(std::string_view(own_keys_).substr(at), true, at, line);
    }
  }
}

std::string_view LineIndex::key_of(const Entry& e) const {
  return (e.own ? std::string_view(own_keys_) : text_).substr(e.key_at, e.key_len);
}

void LineIndex::put(std::string_view key, bool own, std::size_t key_at, std::string_view line) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      entries_.push_back(Entry{line, key_at, key.size(), hash, own});
      slots_[i] = static_cast<uint32_t>(entries_.size());
      return;
    }
    Entry& e = entries_[slots_[i] - 1];
    if (e.hash == hash && key_of(e) == key) {
      e.line = line;
      return;
    }
  }
}

std::optional<std::string_view> LineIndex::find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t hash = std::hash<std::string_view>{}(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return std::nullopt;
    const Entry& e = entries_[slots_[i] - 1];
    if (e.hash == hash && key_of(e) == key) return e.line;
  }
}

std::vector<std::string> working_lines(const std::vector<CheckRow>& rows, const LineIndex& index) {
  std::vector<std::string> out;
  for (const CheckRow& row : rows) {
    if (!row.ok) continue;
    if (auto line = index.find(row.label)) out.emplace_back(*line);
  }
  return out;
}

bool any_working_line(const std::vector<CheckRow>& rows, const LineIndex& index) {
  for (const CheckRow& row : rows)
    if (row.ok && index.find(row.label)) return true;
  return false;
}

bool refresh_list_cache(ListCache& cache, const SavedList* list) {
  if (!list) {
    if (!cache.some) return false;
    const uint64_t serial = cache.serial + 1;
    cache = ListCache();
    cache.serial = serial;
    return true;
  }
  const std::string& text = list->text;
  const bool same = cache.some && cache.data == text.data() && cache.size == text.size() &&
                    cache.updated == list->updated && cache.count == list->count &&
                    (text.size() > kListCompareBytes || cache.short_text == text);
  if (same) return false;
  cache.some = true;
  cache.data = text.data();
  cache.size = text.size();
  cache.updated = list->updated;
  cache.count = list->count;
  if (text.size() <= kListCompareBytes) cache.short_text = text;
  else cache.short_text.clear();
  ++cache.serial;
  cache.index.reset();
  // Refilled in place: a list that arrives again has about as many lines as the last one, and memory
  // already in use costs nothing to write again.
  split_lines_into(text, cache.lines);
  return true;
}

const LineIndex& list_cache_index(ListCache& cache) {
  if (!cache.index) cache.index.emplace(cache.some ? std::string_view(cache.data, cache.size) : std::string_view());
  return *cache.index;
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

uint32_t label_hash(std::string_view label) { return static_cast<uint32_t>(std::hash<std::string_view>{}(label)); }

void add_ok_row(ResultTally& tally, uint32_t hash, uint32_t row_plus_one) {
  const std::size_t mask = tally.ok_slots.size() - 1;
  std::size_t i = hash & mask;
  while (tally.ok_slots[i].row != 0) i = (i + 1) & mask;
  tally.ok_slots[i] = ResultTally::OkSlot{hash, row_plus_one};
}

// Room for `rows` working rows at most half full, taken once for a whole batch.
void reserve_ok_rows(ResultTally& tally, std::size_t rows) {
  std::size_t size = std::max<std::size_t>(64, tally.ok_slots.size());
  while (rows * 2 > size) size *= 2;
  if (size == tally.ok_slots.size()) return;
  std::vector<ResultTally::OkSlot> old = std::move(tally.ok_slots);
  tally.ok_slots.assign(size, ResultTally::OkSlot{});
  for (const ResultTally::OkSlot& slot : old)
    if (slot.row != 0) add_ok_row(tally, slot.hash, slot.row);
}

void note_ok_row(ResultTally& tally, const std::vector<CheckRow>& rows, std::size_t row) {
  reserve_ok_rows(tally, tally.ok_rows + 1);
  add_ok_row(tally, label_hash(rows[row].label), static_cast<uint32_t>(row + 1));
  ++tally.ok_rows;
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
  const bool again = !tally.some || tally.generation != state.generation || tally.data != rows.data() ||
                     rows.size() < tally.rows || state.settled.size() < tally.settled;
  if (again) {
    const uint64_t version = tally.version;
    tally = ResultTally{};
    tally.some = true;
    tally.generation = state.generation;
    tally.data = rows.data();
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
    if ((now & ResultTally::kOk) && !(before & ResultTally::kOk)) note_ok_row(tally, rows, i);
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
    std::size_t added_ok = 0;
    changed = true;
    for (std::size_t i = from; i < rows.size(); ++i) {
      const uint8_t m = marks_of(rows[i]);
      tally.marks[i] = m;
      count_marks(tally.counts, m, +1);
      if (m & ResultTally::kLatency) {
        tally.latency_sum += *rows[i].ms;
        ++tally.latency_rows;
      }
      if (m & ResultTally::kOk) ++added_ok;
      if (marks_match(tally.filter, m)) joined.push_back(i);
    }
    if (added_ok > 0) {
      reserve_ok_rows(tally, tally.ok_rows + added_ok);
      for (std::size_t i = from; i < rows.size(); ++i)
        if (tally.marks[i] & ResultTally::kOk)
          add_ok_row(tally, label_hash(rows[i].label), static_cast<uint32_t>(i + 1));
      tally.ok_rows += added_ok;
    }
  }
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
  if (tally.ok_rows == 0) return false;
  const uint32_t hash = label_hash(key);
  const std::size_t mask = tally.ok_slots.size() - 1;
  for (std::size_t i = hash & mask; tally.ok_slots[i].row != 0; i = (i + 1) & mask) {
    const ResultTally::OkSlot& slot = tally.ok_slots[i];
    if (slot.hash == hash && slot.row <= rows.size() && rows[slot.row - 1].label == key) return true;
  }
  return false;
}

std::optional<bool> any_working_listed_step(const ResultTally& tally, const std::vector<CheckRow>& rows,
                                            std::string_view text, std::size_t& from, std::size_t lines) {
  if (tally.ok_rows == 0) return false;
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

// ---- management checks ----

std::optional<uint32_t> parse_u32_field(std::string_view text) {
  auto n = parse_unsigned(trim_unicode(text));
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::expected<std::string, std::string> check_add_ip(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.size() <= 15) {
    if (auto a = parse_ipv4_strict(t)) return fmt::format("{}.{}.{}.{}", (*a)[0], (*a)[1], (*a)[2], (*a)[3]);
  }
  return std::unexpected(std::string("Geçerli bir IPv4 adresi girin"));
}

std::expected<uint32_t, std::string> check_add_count(std::string_view text) {
  auto n = parse_u32_field(text);
  if (n && *n >= 1 && *n <= 10000) return *n;
  return std::unexpected(std::string("Eklenecek proxy sayısı 1-10000 olmalı"));
}

uint64_t delete_bound(uint64_t count) { return std::max<uint64_t>(1, count == 0 ? 0 : count - 1); }

std::expected<uint32_t, std::string> check_delete_count(std::string_view text, uint64_t count) {
  const uint64_t bound = delete_bound(count);
  auto n = parse_u32_field(text);
  if (n && *n >= 1 && *n <= bound) return *n;
  return std::unexpected(fmt::format("Silinecek sayı 1 ile {} arasında olmalı", bound));
}

std::expected<uint32_t, std::string> check_port(std::string_view text) {
  auto n = parse_u32_field(text);
  if (n && *n >= 1025 && *n <= 65000) return *n;
  return std::unexpected(std::string("Port 1025-65000 arası olmalı"));
}

std::expected<uint32_t, std::string> check_rotation(std::string_view text) {
  auto n = parse_u32_field(text);
  if (n && *n >= 1 && *n <= 60) return *n;
  return std::unexpected(std::string("Rotasyon aralığı 1-60 dakika olmalı"));
}

std::expected<AuthPlan, std::string> check_manage_auth(ProxyAuth auth, std::string_view user, std::string_view pass) {
  AuthPlan plan;
  if (auth == ProxyAuth::None) {
    plan.kind = ProxyAuth::None;
  } else if (auth == ProxyAuth::Manual) {
    auto pair = check_credentials(user, pass);
    if (!pair) return std::unexpected(pair.error());
    plan.kind = ProxyAuth::Manual;
    plan.user = pair->first;
    plan.pass = pair->second;
  }
  return plan;
}

bool can_renew_passwords(const Installation& inst) {
  const std::string auth = meta_value(inst, "AUTH");
  return auth == "proxy1" || auth == "proxy2";
}

std::string current_auth_text(const Installation& inst) {
  std::string extra;
  if (meta_value(inst, "AUTH") == "proxy2") extra = fmt::format(" ({})", meta_value(inst, "USER"));
  return fmt::format("Şu an: {}{}", auth_label_from_meta(inst), extra);
}

// ---- logs ----

std::string prepare_log_filter(std::string_view filter) { return lower_unicode(trim_unicode(filter)); }

bool line_matches_filter(std::string_view prepared, std::string_view line) {
  if (prepared.empty()) return true;
  return lower_unicode(line).find(prepared) != std::string::npos;
}

std::string log_size_text(uint64_t bytes) {
  return fmt::format("dosya: {:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string log_file_name(std::string_view host, AddressKind kind) {
  return fmt::format("{}-{}-log.txt", file_name_host(host), kind == AddressKind::Ipv4 ? "ipv4" : "ipv6");
}

// ---- server dialog ----

std::optional<uint16_t> parse_port_field(std::string_view text) {
  auto n = parse_unsigned(trim_unicode(text));
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

std::expected<std::string, std::string> read_key_file(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("Anahtar dosyası okunamadı: {}", bytes.error().text));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("Anahtar dosyası okunamadı: stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// ---- terminal ----

std::optional<std::string> command_to_run(std::string_view command, bool busy) {
  if (busy) return std::nullopt;
  const std::string_view t = trim_unicode(command);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace qj
