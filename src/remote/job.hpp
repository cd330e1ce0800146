#pragma once
// The job model: every piece of remote work runs as a job on the runtime, with a title, a stage, a progress
// fraction, its own log, a cancel signal and a final status, all kept in the one shared JobTable. What a
// job learns for the window travels separately as JobUpdate messages over one unbounded channel.
//
// An operation is a coroutine
//     asio::awaitable<OpResult> op(JobContext ctx, Request req)
// that reports through its context and ends with a one-line summary (success) or a Turkish message.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/types.hpp"
#include "remote/watch.hpp"
#include "store/records.hpp"
#include "text/utf8.hpp"  // next_char_boundary, for the logs' readers

namespace qj {

// Summary text on success, the user's message on failure.
using OpResult = std::expected<std::string, std::string>;

// The message with which an operation answers a raised cancel signal.
inline constexpr std::string_view kCancelledMessage = "İptal edildi";

inline constexpr std::size_t kJobTableLimit = 60;
inline constexpr std::size_t kJobLogLimit = 1'500'000;  // a longer log is cut ...
inline constexpr std::size_t kJobLogKeep = 1'000'000;   // ... to about its last this many bytes

// ---- status, job, table ----

struct JobStatus {
  enum class Kind { Running, Ok, Failed, Cancelled };
  Kind kind = Kind::Running;
  std::string text;  // Ok: the summary; Failed: the message; otherwise empty

  static JobStatus running() { return {}; }
  static JobStatus ok(std::string summary) { return {Kind::Ok, std::move(summary)}; }
  static JobStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static JobStatus cancelled() { return {Kind::Cancelled, {}}; }
  bool is_running() const { return kind == Kind::Running; }
  bool operator==(const JobStatus&) const = default;
};

struct Job {
  JobStatus status;
  std::string title;
  std::string stage = "Başlıyor";
  std::string log;
  std::chrono::steady_clock::time_point started{};
  std::optional<std::chrono::steady_clock::time_point> finished;
  WatchSender cancel;  // the one sending side of the job's cancel signal
  uint64_t id = 0;
  uint64_t server_id = 0;
  float progress = 0.0f;
  bool reported = false;  // the window has announced the job's end
};

// All jobs of the run, oldest first, behind one mutex. Hold the lock only for a short lookup, update or copy.
struct JobTable {
  std::mutex mu;
  std::vector<Job> jobs;
};

// The job with that id in a locked table, or nullptr.
Job* find_job(std::vector<Job>& jobs, uint64_t id);

// ---- job updates and their channel ----

struct ListPart {
  std::string text;
  AddressKind kind = AddressKind::Ipv6;
  uint64_t count = 0;
  bool operator==(const ListPart&) const = default;
};

struct ServiceState {
  AddressKind kind = AddressKind::Ipv6;
  bool running = false;
  bool operator==(const ServiceState&) const = default;
};

// One message from a job to the window: the server id (stamped by send_job_update) and optional parts.
struct JobUpdate {
  uint64_t server_id = 0;
  std::optional<RotationInfo> rotation;
  std::optional<std::string> host_key;
  std::optional<ListPart> list;
  std::optional<InstallStatus> status;
  std::optional<ScanResult> scan;
  std::optional<std::string> system;
  std::optional<FetchedLogs> logs;
  std::optional<ServiceState> service_state;
  std::optional<AddressKind> installed_kind;
  std::optional<AddressKind> removed_kind;
  bool operator==(const JobUpdate&) const = default;
};

namespace detail {
struct UpdateChannelState {
  std::mutex mu;
  std::deque<JobUpdate> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// Sending side; copies are further senders. Never blocks.
class UpdateSender {
 public:
  UpdateSender() = default;
  explicit UpdateSender(std::shared_ptr<detail::UpdateChannelState> s);
  UpdateSender(const UpdateSender& o);
  UpdateSender(UpdateSender&& o) noexcept;
  UpdateSender& operator=(UpdateSender o) noexcept;
  ~UpdateSender();
  // False when the receiver is gone (the message is then dropped).
  bool send(JobUpdate update) const;

 private:
  std::shared_ptr<detail::UpdateChannelState> state_;
};

enum class RecvError { Empty, Disconnected };

// Receiving side, one per channel (the window state, or the command-line mode).
class UpdateReceiver {
 public:
  UpdateReceiver() = default;
  explicit UpdateReceiver(std::shared_ptr<detail::UpdateChannelState> s);
  UpdateReceiver(UpdateReceiver&&) noexcept = default;
  UpdateReceiver& operator=(UpdateReceiver&& o) noexcept;
  UpdateReceiver(const UpdateReceiver&) = delete;
  UpdateReceiver& operator=(const UpdateReceiver&) = delete;
  ~UpdateReceiver();
  // The next message without waiting; Empty when none waits, Disconnected when none waits and every
  // sender is gone.
  std::expected<JobUpdate, RecvError> try_recv();

 private:
  void close();
  std::shared_ptr<detail::UpdateChannelState> state_;
};

std::pair<UpdateSender, UpdateReceiver> make_update_channel();

// ---- contexts ----

// The handles needed to start jobs. Copies share the same runtime, channel, table and notifier.
struct OpsContext {
  asio::any_io_executor executor;  // the runtime
  UpdateSender updates;
  std::shared_ptr<JobTable> jobs;
  std::function<void()> repaint;  // asks the window for a new frame; does nothing on the command line
};

// A fresh context on that runtime: a new table and channel. The receiving side is returned beside it.
std::pair<OpsContext, UpdateReceiver> make_ops_context(asio::any_io_executor executor,
                                                       std::function<void()> repaint);

// What one running operation holds. Every copy is one more receiver of the job's cancel signal.
struct JobContext {
  OpsContext ops;
  WatchReceiver cancel;
  uint64_t job_id = 0;
  uint64_t server_id = 0;
};

JobContext clone_job_context(const JobContext& ctx);

// ---- starting and running ----

// An operation with its request bound in: called once with the job's context.
using JobOp = std::function<asio::awaitable<OpResult>(JobContext)>;

// Registers a Running job (stage "Başlıyor"), trims the table, spawns run_job on the runtime, calls the
// repaint notifier and returns the new id.
uint64_t start_job(const OpsContext& ops, uint64_t server_id, std::string title, JobOp op);

// The same for an operation `op(JobContext, Request)` and its request, e.g.
//     start_job(ops, server.id, title, op_read_status, connect_params(server));
template <class Op, class Request>
uint64_t start_job(const OpsContext& ops, uint64_t server_id, std::string title, Op op, Request req) {
  return start_job(ops, server_id, std::move(title),
                   JobOp([op = std::move(op), req = std::move(req)](JobContext ctx) mutable {
                     return op(std::move(ctx), std::move(req));
                   }));
}

// Runs the operation and turns its result into the final status: a summary gives Ok; "İptal edildi" with
// a raised signal gives Cancelled; any other message gives Failed and a "\n✗ {}" log line. An operation
// that throws ends Failed with a message naming the fault.
asio::awaitable<void> run_job(JobContext ctx, JobOp op);

// Registers the job in the table (steps of start_job up to the context) without spawning anything.
// start_job is this plus the spawn and the notifier; tests and the dispatcher may use it directly.
JobContext register_job(const OpsContext& ops, uint64_t server_id, std::string title);

// ---- reporting (each finds the job by id under the lock, then calls the repaint notifier once) ----

void append_log(const JobContext& ctx, std::string_view text);
void log_line(const JobContext& ctx, std::string_view text);
// Replaces the stage and sets the progress to exactly `fraction`.
void set_stage(const JobContext& ctx, std::string_view stage, float fraction);
// Raises the progress to `fraction` when larger.
void set_progress(const JobContext& ctx, float fraction);
// Sets the final status while the job is Running; later calls change nothing.
void finish_job(const JobContext& ctx, JobStatus status);
// Stamps the job's server id, sends (dropped when the receiver is gone), then calls the notifier.
void send_job_update(const JobContext& ctx, JobUpdate update);
// Raises the job's cancel signal when it has a receiver.
void cancel_job(const JobContext& ctx);
// The same by id, for the console and the command line.
void cancel_job_id(const OpsContext& ops, uint64_t job_id);
// "İptal edildi" when the signal is raised. Takes no lock, calls no notifier.
std::expected<void, std::string> check_cancelled(const JobContext& ctx);

// Running, Ok("..."), Failed("..."), Cancelled, with the text escaped onto one line.
std::string job_status_debug(const JobStatus& status);

// ---- log helpers ----

// Cuts a log longer than kJobLogLimit to its tail from (size - kJobLogKeep), moved to a char boundary.
void trim_job_log(std::string& log);

}  // namespace qj
