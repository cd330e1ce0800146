// Connection test and status refresh. Neither watches the cancel signal: both are short reads bounded by
// their own time limits and, together, by one deadline for the whole operation, so that a server that
// answers slowly or at length cannot keep the job going.

#include "remote/ops/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/ops/ops.hpp"
#include "remote/server_shell.hpp"
#include "store/names.hpp"

namespace qj {

namespace {

using Clock = std::chrono::steady_clock;

// The limit of one remote command cut to what is left of the operation's deadline; 0 once it has passed.
uint32_t limit_within(Clock::time_point deadline, uint32_t limit_secs) {
  // ceil rounds a part-second up, so a deadline 0.3 s away still gives 1 rather than 0. The count
  // is signed, so a passed deadline gives zero or less. Example: 45.2 s left with limit 30 gives
  // ceil 46 and then min 30; 12.4 s left gives 13.
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(left, limit_secs));
}

// Every step that finds no time left returns this same text, which names the whole operation's
// deadline rather than the step's own limit.
std::string deadline_message() {
  return fmt::format("Sunucu {} saniye içinde yanıt vermedi; durum okuması durduruldu.", kStatusDeadlineSecs);
}

// The status script within the deadline: its output, or the message of the run that failed.
asio::awaitable<std::expected<std::string, std::string>> run_status_script(SshSession& session,
                                                                           Clock::time_point deadline) {
  // 30 s is the status script's own limit; a closer deadline shortens it, and an expired one fails
  // without sending the command.
  const uint32_t limit = limit_within(deadline, 30);
  if (limit == 0) co_return std::unexpected(deadline_message());
  co_return co_await exec_with_timeout(session, std::string(status_script), limit);
}

}  // namespace

const std::string_view info_probe_command = server_shell::info;

asio::awaitable<std::optional<InstallStatus>> send_fresh_status(const JobContext& ctx, SshSession& session) {
  // No deadline here: the script gets its full 30 s. A failed run is turned into parsing an empty
  // view, so a failed run and unreadable output send the same update, one whose status is empty.
  auto out = co_await exec_with_timeout(session, std::string(status_script), 30);
  std::optional<InstallStatus> status = parse_status(out ? std::string_view(*out) : std::string_view());
  JobUpdate update;
  update.status = status;
  send_job_update(ctx, std::move(update));
  co_return status;
}

InfoProbe read_info_probe(std::string_view output) {
  InfoProbe probe;
  probe.ran = output.find("QJ_OK_") != std::string_view::npos;
  probe.root = output.find("QJ_OK_0") != std::string_view::npos;
  probe.os_name = marker_value(output, "QJ_OS").value_or(std::string());
  // found stops at the first match. for_each_line still walks every line, but a later "Linux" line
  // cannot replace the first one.
  bool found = false;
  for_each_line(output, [&](std::string_view line) {
    if (!found && line.starts_with("Linux")) {
      probe.kernel = std::string(line);
      found = true;
    }
  });
  return probe;
}

std::string installation_summary_line(const Installation& inst) {
  return fmt::format("{} kurulumu: {} · {} proxy · {} · {}",
                     kind_word(inst.ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6),
                     inst.running ? "çalışıyor" : "durdurulmuş", inst.count,
                     meta_is_socks(inst) ? "SOCKS5" : "HTTP", auth_label_from_meta(inst));
}

asio::awaitable<void> read_proxy_lists(JobContext ctx, SshSession& session, const InstallStatus& status,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Each set's list is a separate command awaited in turn, so a slow first read uses up time the
  // second one could have had.
  for (const Installation& inst : status.installations) {
    // The folder follows from the set, not from what the status line printed.
    const AddressKind kind = inst.ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6;
    // Without a deadline, as when called with the default argument, every read gets the full 60 s.
    const uint32_t limit = deadline ? limit_within(*deadline, 60) : 60;
    if (limit == 0) break;  // out of time: the lists not read yet are passed over like failed reads
    auto out = co_await exec_with_timeout(session, list_after_action_command(kind), limit);
    // A failed run and output with no complete block are both skipped without a log line; the next
    // installation is still tried.
    if (!out) continue;
    std::optional<ProxyListBlock> block = parse_proxy_list(*out);
    if (!block) continue;
    JobUpdate update;
    update.list = ListPart{std::move(block->text), kind, block->count};
    send_job_update(ctx, std::move(update));
  }
}

asio::awaitable<OpResult> op_server_info(JobContext ctx, ConnectParams conn) {
  // The deadline is taken before connecting, so connection time counts against the 180 s too.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kStatusDeadlineSecs);
  set_stage(ctx, "Bağlanılıyor", 0.2f);
  SshResult connected = co_await connect_and_log(ctx, std::move(conn));
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);

  set_stage(ctx, "Sunucu bilgisi alınıyor", 0.5f);
  const uint32_t probe_limit = limit_within(deadline, 30);
  if (probe_limit == 0) co_return std::unexpected(deadline_message());
  auto probe_out = co_await exec_with_timeout(session, std::string(info_probe_command), probe_limit);
  // A run that fails, time-out included, ends the test with that run's own message.
  if (!probe_out) co_return std::unexpected(probe_out.error());
  const InfoProbe probe = read_info_probe(*probe_out);
  // Output without any "QJ_OK_" marker means the shell did not run the probe's commands, even
  // though the connection itself succeeded.
  if (!probe.ran) co_return std::unexpected(std::string("Sunucuda komut çalıştırılamadı."));

  log_line(ctx, fmt::format("Bağlantı başarılı.\n{}\n{}", probe.os_name, probe.kernel));
  if (!probe.root) log_line(ctx, "⚠ Bu kullanıcı root değil. Kurulum ve yönetim root yetkisi gerektirir.");

  set_stage(ctx, "Durum okunuyor", 0.8f);
  auto status_out = co_await run_status_script(session, deadline);
  // A failed run of the status script fails the whole test. Only output that runs but cannot be
  // parsed is tolerated.
  if (!status_out) co_return std::unexpected(status_out.error());
  // An unreadable status is no failure of the connection test: it just brings no status.
  std::optional<InstallStatus> status = parse_status(*status_out);
  if (status) {
    // The list updates go out before the status update at the end of this function.
    co_await read_proxy_lists(ctx, session, *status, deadline);
    // The note on hidden installations is shown only when none are visible; a visible list is
    // summarised line by line instead.
    if (status->installations.empty() && status->hidden) {
      log_line(ctx, fmt::format("⚠ {}", hidden_installations_note));
    } else if (status->installations.empty()) {
      log_line(ctx, "Sunucuda NERKO proxy kurulumu yok.");
    } else {
      for (const Installation& inst : status->installations) log_line(ctx, installation_summary_line(inst));
    }
  }

  JobUpdate update;
  // Prefers the system's pretty name and falls back to the kernel line; both can be empty.
  update.system = probe.os_name.empty() ? probe.kernel : probe.os_name;
  update.status = std::move(status);
  send_job_update(ctx, std::move(update));

  // Checked after every update has been sent, so a lost session still turns the result into an
  // error even though the updates already went out.
  if (auto lost = session_lost(session)) co_return std::unexpected(std::move(*lost));
  co_await ssh_disconnect(std::move(session));
  if (probe.root) co_return fmt::format("Bağlantı başarılı · {}", probe.os_name);
  co_return std::string("Bağlantı başarılı (root değil!)");
}

asio::awaitable<OpResult> op_read_status(JobContext ctx, ConnectParams conn) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kStatusDeadlineSecs);
  set_stage(ctx, "Bağlanılıyor", 0.3f);
  SshResult connected = co_await connect_and_log(ctx, std::move(conn));
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);

  set_stage(ctx, "Durum okunuyor", 0.7f);
  auto out = co_await run_status_script(session, deadline);
  if (!out) co_return std::unexpected(out.error());
  std::optional<InstallStatus> status = parse_status(*out);
  // Unlike the connection test, here an unreadable status is a failure, because the status is the
  // whole point of the operation.
  if (!status) co_return std::unexpected(std::string("Durum okunamadı"));

  co_await read_proxy_lists(ctx, session, *status, deadline);
  // Both flags are read before the status is moved into the update below.
  const bool none = status->installations.empty();
  const bool hidden = none && status->hidden;
  JobUpdate update;
  update.status = std::move(status);
  send_job_update(ctx, std::move(update));

  if (auto lost = session_lost(session)) co_return std::unexpected(std::move(*lost));
  co_await ssh_disconnect(std::move(session));
  if (hidden) co_return std::string("Kurulumlar görülemiyor: bu hesap root değil");
  co_return std::string(none ? "Kurulum yok" : "Durum güncellendi");
}

}  // namespace qj
