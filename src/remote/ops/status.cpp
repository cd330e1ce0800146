// Connection test and status refresh. Neither watches the cancel signal: both are short reads bounded by
// their own time limits.

#include "remote/ops/status.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/ops/ops.hpp"

namespace qj {

const std::string_view info_probe_command =
    "echo QJ_OK_$(id -u); uname -a; (. /etc/os-release 2>/dev/null && echo \"QJ_OS:$PRETTY_NAME\")";

InfoProbe read_info_probe(std::string_view output) {
  InfoProbe probe;
  probe.ran = output.find("QJ_OK_") != std::string_view::npos;
  probe.root = output.find("QJ_OK_0") != std::string_view::npos;
  probe.os_name = marker_value(output, "QJ_OS").value_or(std::string());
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
  return fmt::format("{} kurulumu: {} · {} proxy · {} · {}", inst.ipv4 ? "IPv4" : "IPv6",
                     inst.running ? "çalışıyor" : "durdurulmuş", inst.count,
                     meta_is_socks(inst) ? "SOCKS5" : "HTTP", auth_label_from_meta(inst));
}

asio::awaitable<void> read_proxy_lists(JobContext ctx, SshSession& session, const InstallStatus& status) {
  for (const Installation& inst : status.installations) {
    // The folder follows from the set, not from what the status line printed.
    const AddressKind kind = inst.ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6;
    auto out = co_await exec_with_timeout(session, list_after_action_command(kind), 60);
    if (!out) continue;
    std::optional<ProxyListBlock> block = parse_proxy_list(*out);
    if (!block) continue;
    JobUpdate update;
    update.list = ListPart{std::move(block->text), kind, block->count};
    send_job_update(ctx, std::move(update));
  }
}

asio::awaitable<OpResult> op_server_info(JobContext ctx, ConnectParams conn) {
  set_stage(ctx, "Bağlanılıyor", 0.2f);
  SshResult connected = co_await connect_and_log(ctx, std::move(conn));
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);

  set_stage(ctx, "Sunucu bilgisi alınıyor", 0.5f);
  auto probe_out = co_await exec_with_timeout(session, std::string(info_probe_command), 30);
  if (!probe_out) co_return std::unexpected(probe_out.error());
  const InfoProbe probe = read_info_probe(*probe_out);
  if (!probe.ran) co_return std::unexpected(std::string("Sunucuda komut çalıştırılamadı."));

  log_line(ctx, fmt::format("Bağlantı başarılı.\n{}\n{}", probe.os_name, probe.kernel));
  if (!probe.root) log_line(ctx, "⚠ Bu kullanıcı root değil. Kurulum ve yönetim root yetkisi gerektirir.");

  set_stage(ctx, "Durum okunuyor", 0.8f);
  auto status_out = co_await exec_with_timeout(session, std::string(status_script), 30);
  if (!status_out) co_return std::unexpected(status_out.error());
  // An unreadable status is no failure of the connection test: it just brings no status.
  std::optional<InstallStatus> status = parse_status(*status_out);
  if (status) {
    co_await read_proxy_lists(ctx, session, *status);
    if (status->installations.empty()) {
      log_line(ctx, "Sunucuda NERKO proxy kurulumu yok.");
    } else {
      for (const Installation& inst : status->installations) log_line(ctx, installation_summary_line(inst));
    }
  }

  JobUpdate update;
  update.system = probe.os_name.empty() ? probe.kernel : probe.os_name;
  update.status = std::move(status);
  send_job_update(ctx, std::move(update));

  co_await ssh_disconnect(std::move(session));
  if (probe.root) co_return fmt::format("Bağlantı başarılı · {}", probe.os_name);
  co_return std::string("Bağlantı başarılı (root değil!)");
}

asio::awaitable<OpResult> op_read_status(JobContext ctx, ConnectParams conn) {
  set_stage(ctx, "Bağlanılıyor", 0.3f);
  SshResult connected = co_await connect_and_log(ctx, std::move(conn));
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);

  set_stage(ctx, "Durum okunuyor", 0.7f);
  auto out = co_await exec_with_timeout(session, std::string(status_script), 30);
  if (!out) co_return std::unexpected(out.error());
  std::optional<InstallStatus> status = parse_status(*out);
  if (!status) co_return std::unexpected(std::string("Durum okunamadı"));

  co_await read_proxy_lists(ctx, session, *status);
  const bool none = status->installations.empty();
  JobUpdate update;
  update.status = std::move(status);
  send_job_update(ctx, std::move(update));

  co_await ssh_disconnect(std::move(session));
  co_return std::string(none ? "Kurulum yok" : "Durum güncellendi");
}

}  // namespace qj
