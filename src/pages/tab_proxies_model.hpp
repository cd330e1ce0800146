#pragma once
// The rules of "Proxyler": the export shapes of a proxy list, the line pickers and the result filter of
// the proxy test, and what the tab keeps between frames (ProxiesTabState) so that a long list or a long
// run is not read whole every frame. The tab calls these every frame; the tests call them without a window.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checker/check_state.hpp"
#include "pages/view.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

// ---- list and export ----

// The protocol the Proxyler tab assumes for the shown kind.
ProxyProtocol shown_protocol(const ServerView& view, const Server& server, AddressKind kind);
std::string_view protocol_word(ProxyProtocol protocol);     // "http" / "socks5"
std::string_view protocol_display(ProxyProtocol protocol);  // "HTTP" / "SOCKS5"
std::string_view export_format_label(ExportFormat format);
// One export line; none when the line is not a proxy.
std::optional<std::string> format_export_line(std::string_view line, ExportFormat format,
                                              std::string_view protocol_word);
// The whole export, lines joined with CRLF, no line end after the last.
std::string format_proxy_list(std::string_view text, ExportFormat format, ProxyProtocol protocol);

// ---- test ----

std::vector<std::string> first_non_blank_lines(std::string_view text, uint64_t n);
std::vector<std::string> non_blank_lines(std::string_view text);
// The "İlk" field: trimmed unsigned number; unreadable gives 100, 0 gives 1.
uint64_t test_count_value(std::string_view text);
bool result_matches_filter(TestFilter filter, const CheckRow& row);
// Positions of the rows the filter shows, in row order.
std::vector<std::size_t> filtered_results(const std::vector<CheckRow>& rows, TestFilter filter);
// For each working row, its line in the stored list under the row's label; unknown labels skipped.
std::vector<std::string> working_lines(const std::vector<CheckRow>& rows,
                                       const std::map<std::string, std::string>& index);
// True when working_lines would not be empty (stops at the first one).
bool any_working_line(const std::vector<CheckRow>& rows, const std::map<std::string, std::string>& index);
// "ort. {} ms": none when no row has a latency.
std::optional<std::string> average_latency_text(const std::vector<CheckRow>& rows);

// ---- what the tab keeps between frames ----

// Where one line of a list lies in the list's text, without its line end.
struct LineSpan {
  std::size_t at = 0;
  std::size_t size = 0;
  bool operator==(const LineSpan&) const = default;
};

// The lines of one shown list, split once per list. The list is known by its revision (SavedList), so
// the spans stay right wherever the server's record is copied to; they are read against the text of the
// list the cache was last brought to.
struct ListCache {
  bool some = false;
  uint64_t revision = 0;
  uint64_t serial = 0;  // changes with every rebuild
  std::vector<LineSpan> lines;
};
// Brings the cache to `list` (none: empty); true when it was rebuilt.
bool refresh_list_cache(ListCache& cache, const SavedList* list);
// The line `i` of the cached list, out of that list's text.
std::string_view cached_line(const ListCache& cache, std::string_view text, std::size_t i);

// What the test section shows of a run, followed from frame to frame: the counts, the latency sum and
// the positions the filter shows. Rows named in CheckState::settled since the last look, and rows added
// at the end, are taken in one by one; all rows are read again only when the run is another one (another
// generation, fewer rows or a shorter settled list).
struct ResultTally {
  static constexpr uint8_t kDone = 1, kOk = 2, kLatency = 4;
  bool some = false;
  uint64_t generation = 0;
  std::size_t rows = 0;        // rows taken in
  std::size_t settled = 0;     // entries of CheckState::settled taken in
  std::vector<uint8_t> marks;  // per row, kDone | kOk | kLatency as last seen
  CheckSummary counts;
  LatencyMs latency_sum = 0;
  LatencyMs latency_rows = 0;
  TestFilter filter = TestFilter::All;
  std::vector<std::size_t> shown;  // filtered_results of the rows
  // The positions of the rows whose `ok` is set, by the hash of their label. Labels are compared against
  // the rows themselves, never kept.
  std::unordered_multimap<std::size_t, std::size_t> working;
  uint64_t version = 0;  // changes whenever anything above does
};
// Brings the tally to the state's rows and `filter`. Call with the state's mutex held.
void follow_results(ResultTally& tally, const CheckState& state, TestFilter filter);
// average_latency_text of the rows taken in.
std::optional<std::string> average_latency_text(const ResultTally& tally);
// True when a row taken in has `ok` set and the label `key`; `rows` are the rows the tally follows.
bool working_label(const ResultTally& tally, const std::vector<CheckRow>& rows, std::string_view key);
// any_working_line over index_lines_by_key(text), without building the index: the first line of the
// list whose key is the label of a working row answers. `rows` are the rows the tally follows.
bool any_working_listed(const ResultTally& tally, const std::vector<CheckRow>& rows, std::string_view text);
// The same question asked a piece at a time: looks at no more than `lines` lines from the byte `from`
// on (0 at the start) and moves `from` past them; none while the answer is not known yet.
std::optional<bool> any_working_listed_step(const ResultTally& tally, const std::vector<CheckRow>& rows,
                                            std::string_view text, std::size_t& from, std::size_t lines);

// What the tab keeps from frame to frame, in one place: the shown list split into lines (per kind), the
// list the last test ran over, the tally of the test's rows and the answer of "Çalışanları kaydet". Each
// part remembers the counters it was worked out for and is worked out again only when one of them moved:
//
//   counter                   moves when                              makes stale
//   SavedList::revision       a kind's list is read again             that kind's lines
//   ListCache::serial         a kind's lines are split again          "tested list shown?", save answer
//   CheckState::generation    a test run starts                       the tally (every row taken in again)
//   ResultTally::version      rows are taken in, the filter changes   save answer
//   test_started()            a test starts over a list               "tested list shown?"
//
// The tab calls refresh() and reads what it needs; nothing outside this class keeps the counters in step.
class ProxiesTabState {
 public:
  // A proxy test starts over `text`, the list of `kind` as it was shown.
  void test_started(AddressKind kind, std::string text);

  // Brings the lines of `list` (the shown list of `kind`; none when it was never read) up to date and,
  // given the test's state (its mutex held), whether the test's rows belong to that list and, when they
  // do, the tally of the rows under `filter`. Cheap when nothing moved, so the tab calls it again in a
  // frame whose filter changed.
  void refresh(AddressKind kind, const SavedList* list, const CheckState* state = nullptr,
               TestFilter filter = TestFilter::All);

  // The lines of the list last refreshed.
  const ListCache& lines() const { return lists_[slot(kind_)]; }
  // Whether the test's rows were taken from the shown list as it is now: after the list is read again
  // with other lines (another set, renewed passwords, a new deployment) the rows describe proxies that
  // are no longer there, so the page stops showing them and nothing of them can be saved.
  bool results_shown() const { return results_shown_; }
  const ResultTally& results() const { return results_; }

  // Whether "Çalışanları kaydet" has anything to save in `text` (the shown list) for `rows` (the rows the
  // tally follows). A long list is looked through a piece per frame; while the answer is not known the
  // button stays disabled and `frame_wanted` asks for the next frame.
  bool any_working(std::string_view text, const std::vector<CheckRow>& rows, bool& frame_wanted);

 private:
  static std::size_t slot(AddressKind kind) { return static_cast<std::size_t>(kind) & 1; }

  struct Tested {
    AddressKind kind = AddressKind::Ipv6;
    std::string text;
    uint64_t compared_serial = 0;  // the lines' serial that `same` was worked out for
    bool same = false;
  };
  struct WorkingAnswer {
    uint64_t version = 0;  // of the tally
    uint64_t serial = 0;   // of the lines
    AddressKind kind = AddressKind::Ipv6;
    std::size_t from = 0;  // where the next piece of the list starts
    std::optional<bool> any;
  };

  ListCache lists_[2];  // by AddressKind
  AddressKind kind_ = AddressKind::Ipv6;
  std::optional<Tested> tested_;
  bool results_shown_ = false;
  ResultTally results_;
  std::optional<WorkingAnswer> any_working_;
};

}  // namespace qj
