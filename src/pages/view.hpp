#pragma once
// The page state of one server (ServerView), the selected tab and the edit state of the server dialog:
// what the window state keeps for the server pages between frames.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check_state.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

enum class ServerTab : uint8_t { General = 0, Setup = 1, Proxies = 2, Management = 3, ConnectionLogs = 4, Terminal = 5 };

// The line shape of a proxy list export.
enum class ExportFormat : uint8_t { IpPortUserPass = 0, UserPassAtIpPort = 1, ProtocolUrl = 2, IpPortOnly = 3 };

// Which rows of the proxy test table are shown.
enum class TestFilter : uint8_t { All = 0, Working = 1, Failed = 2 };

// ---- what the Proxyler tab keeps between frames (filled by the functions in pages/logic.hpp) ----

// The key index of a stored list with the answers of index_lines_by_key (a later line with the same key
// wins), built without copying lines: it points into the list's text, which has to stay alive and
// unchanged while the index is used.
class LineIndex {
 public:
  LineIndex() = default;
  explicit LineIndex(std::string_view text);
  // The line stored under `key`; none when no line of the list has that key.
  std::optional<std::string_view> find(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string_view line;
    std::size_t key_at = 0;  // in the text, or in own_keys_ when `own`
    std::size_t key_len = 0;
    std::size_t hash = 0;
    bool own = false;
  };
  std::string_view key_of(const Entry& e) const;
  void put(std::string_view key, bool own, std::size_t key_at, std::string_view line);
  std::string_view text_;
  std::string own_keys_;         // keys not written as such in the text (schemes, '@', brackets, "+80")
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // open addressing: entry number + 1, 0 when free
};

// The lines of one shown list and, made on first use, its key index; made again only when the list is
// another one. A list is known by where its text lies, its length, its time and its count; a short text
// is compared whole as well, because a short string keeps its characters inside itself and the next
// list's text can then lie at the same place.
struct ListCache {
  bool some = false;
  const char* data = nullptr;
  std::size_t size = 0;
  uint64_t updated = 0;
  uint64_t count = 0;
  std::string short_text;
  uint64_t serial = 0;  // changes with every rebuild
  std::vector<std::string_view> lines;
  std::optional<LineIndex> index;
};
inline constexpr std::size_t kListCompareBytes = 64 * 1024;

// What the test section shows of a run, followed from frame to frame: the counts, the latency sum and
// the positions the filter shows. Rows named in CheckState::settled since the last look, and rows added
// at the end, are taken in one by one; all rows are read again only when the run is another one (another
// generation, another row array, fewer rows or a shorter settled list).
struct ResultTally {
  static constexpr uint8_t kDone = 1, kOk = 2, kLatency = 4;
  bool some = false;
  uint64_t generation = 0;
  const CheckRow* data = nullptr;
  std::size_t rows = 0;        // rows taken in
  std::size_t settled = 0;     // entries of CheckState::settled taken in
  std::vector<uint8_t> marks;  // per row, kDone | kOk | kLatency as last seen
  CheckSummary counts;
  LatencyMs latency_sum = 0;
  LatencyMs latency_rows = 0;
  TestFilter filter = TestFilter::All;
  std::vector<std::size_t> shown;  // filtered_results of the rows
  // The rows whose `ok` is set, found by label: open addressing over (label hash, position + 1), a free
  // slot holds position 0. Labels are compared against the rows themselves, never kept.
  struct OkSlot {
    uint32_t hash = 0;
    uint32_t row = 0;
  };
  std::vector<OkSlot> ok_slots;
  std::size_t ok_rows = 0;
  uint64_t version = 0;  // changes whenever anything above does
};

// A copy starts empty: what is cached points into the original's lists and rows.
struct ProxiesTabCache {
  ProxiesTabCache() = default;
  ProxiesTabCache(const ProxiesTabCache&) {}
  ProxiesTabCache& operator=(const ProxiesTabCache& other) {
    if (this != &other) *this = ProxiesTabCache();
    return *this;
  }
  ProxiesTabCache(ProxiesTabCache&&) = default;
  ProxiesTabCache& operator=(ProxiesTabCache&&) = default;

  ListCache lists[2];  // by AddressKind
  ResultTally results;
  // The enabled state of "Çalışanları kaydet" for (results.version, list serial, kind); a long list is
  // looked through a piece per frame, from the byte `from` on, until the answer is known.
  struct WorkingAnswer {
    uint64_t version = 0;
    uint64_t serial = 0;
    AddressKind kind = AddressKind::Ipv6;
    std::size_t from = 0;
    std::optional<bool> any;
  };
  std::optional<WorkingAnswer> any_working;
};

// What the management tab's fields hold for one installation kind, and its refusal message: the IPv4 and
// the IPv6 set are managed apart, so each keeps its own.
struct ManageForm {
  ProxyAuth manage_auth = ProxyAuth::Random;
  std::string manage_user;
  std::string manage_pass;
  std::string manage_whitelist;
  std::string add_count = "10";
  std::string add_ip;
  std::string delete_count = "1";
  std::string port_text = "20000";
  std::string rotation_text = "10";
  std::string manage_error;
};

// The list a proxy test ran over: its rows belong to that text of that kind only. After the list is read
// again with other lines (another set, renewed passwords, a new deployment) the rows describe proxies
// that are no longer there, so the page stops showing them and nothing of them can be saved.
struct TestedList {
  AddressKind kind = AddressKind::Ipv6;
  std::string text;
  // Whether the list shown now is that text, as last compared for the list cache's serial.
  uint64_t compared_serial = 0;
  bool same = false;
};

struct ServerView {
  std::optional<RotationInfo> rotation_info;
  std::string system_text;
  DeployForm form;
  std::string form_error;
  ManageForm manage_forms[2];  // by AddressKind
  ManageForm& manage(AddressKind kind) { return manage_forms[static_cast<std::size_t>(kind) & 1]; }
  std::string log_filter;
  uint32_t log_lines = 500;
  std::map<AddressKind, FetchedLogs> fetched_logs;
  std::string test_count = "100";
  TestFilter test_filter = TestFilter::All;
  std::optional<TestedList> tested_list;  // set when a test starts
  ProxiesTabCache proxies_cache;
  // Set by a tab that has work left for the next frame; the page asks the window for one at once.
  bool frame_wanted = false;
  ExportFormat export_format = ExportFormat::IpPortUserPass;
  // Shared with the proxy test tasks; lock its mutex to read or write it.
  std::shared_ptr<CheckState> checker = std::make_shared<CheckState>();
  std::string command;
  std::optional<InstallStatus> install_status;
  std::optional<ScanResult> scan;
  AddressKind shown_kind = AddressKind::Ipv6;
  bool status_requested = false;
};

// A fresh page state: the form is the server's last deployment form (or the default one) and the shown
// kind is the server's installed kind (Ipv6 when it has none).
ServerView server_view_new(const Server& server);

// The server dialog's state: a whole copy of the record being edited.
struct ServerForm {
  Server server;
  std::string error;
  bool is_new = false;
  bool show_password = false;
  // The SSH port field's text once the user has edited it. It stays as typed: a text that is not a port
  // (70000, empty, letters) keeps the field and stops the save, rather than leaving a port the user no
  // longer sees (typing 70000 passes through 7000).
  std::optional<std::string> port_text;
};

}  // namespace qj
