// The service action operation. Its scripts are the server commands service*.sh (remote/server_shell.hpp),
// whose process rule and stop are those of the status script and of the installers, so that what this
// starts and stops is exactly what the status calls running.

#include "remote/ops/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ops/status.hpp"
#include "remote/server_shell.hpp"
#include "remote/ssh.hpp"
#include "remote/text.hpp"
#include "text/number.hpp"

namespace qj {

namespace {

std::optional<uint64_t> read_u64(std::string_view output, std::string_view marker) {
  std::optional<std::string> v = marker_value(output, marker);
  if (!v) return std::nullopt;
  return parse_unsigned(*v);
}

// The log script's output in its parts. The log lines are anyone's text (a proxy user's URL ends up in
// them), so a marker counts only where the script itself prints it: the settings and the size stand in
// the head before the first "QJ_LOG_START" line, and the log ends at the "QJ_LOG_END" that only the final
// "QJ_ACT_OK" follows.
struct LogsOutput {
  std::string_view head;  // the script's own lines before the log
  std::string_view log;   // the fetched lines, empty when the markers are not where the script puts them
};

LogsOutput split_logs_output(std::string_view output) {
  constexpr std::string_view start_marker = "QJ_LOG_START\n";
  std::size_t start = output.starts_with(start_marker) ? 0 : output.find("\n" + std::string(start_marker));
  if (start == std::string_view::npos) return {output, {}};
  if (start != 0) ++start;  // past the line feed before the marker
  LogsOutput parts{output.substr(0, start), {}};
  const std::size_t from = start + start_marker.size();

  auto drop_line_ends = [](std::string_view& t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  };
  std::string_view rest = output.substr(from);
  drop_line_ends(rest);
  if (!rest.ends_with("QJ_ACT_OK")) return parts;
  rest.remove_suffix(std::string_view("QJ_ACT_OK").size());
  drop_line_ends(rest);
  const std::optional<std::size_t> end = find_log_end(rest);
  if (!end || *end + std::string_view("QJ_LOG_END").size() != rest.size()) return parts;
  parts.log = rest.substr(0, *end);
  return parts;
}

}  // namespace

std::string_view service_action_label(ServiceAction action) {
  switch (action) {
    case ServiceAction::Start: return "Başlat";
    case ServiceAction::Stop: return "Durdur";
    case ServiceAction::Restart: return "Yeniden başlat";
    case ServiceAction::Logs: return "Logları getir";
    case ServiceAction::ClearLogs: return "Logları temizle";
    case ServiceAction::RotationStatus: return "Rotasyon durumu";
    case ServiceAction::Uninstall: return "Kurulumu sil";
    default: return "Proxy listesini yenile";
  }
}

uint32_t clamp_log_lines(uint32_t lines) { return std::clamp<uint32_t>(lines, 100, 5000); }

std::string service_action_script(ServiceAction action, AddressKind kind, uint32_t lines) {
  const std::string_view d = install_dir(kind);
  switch (action) {
    case ServiceAction::Start: return shell_command(server_shell::service, {"start", d});
    case ServiceAction::Stop: return shell_command(server_shell::service, {"stop", d});
    case ServiceAction::Restart: return shell_command(server_shell::service, {"restart", d});
    case ServiceAction::Logs:
      return shell_command(server_shell::service_logs, {d, std::to_string(clamp_log_lines(lines))});
    case ServiceAction::ClearLogs: return shell_command(server_shell::service_clear_logs, {d});
    case ServiceAction::RotationStatus: return shell_command(server_shell::service_rotation);
    case ServiceAction::Uninstall: {
      const bool v6 = kind == AddressKind::Ipv6;
      return shell_command(server_shell::service_uninstall,
                           {v6 ? "ipv6" : "ipv4", d, install_dir(v6 ? AddressKind::Ipv4 : AddressKind::Ipv6)});
    }
    default: return shell_command(server_shell::service, {"refresh", d});
  }
}

uint64_t count_text_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

ServiceOutcome read_service_output(ServiceAction action, AddressKind kind, std::string_view output) {
  ServiceOutcome out;
  switch (action) {
    case ServiceAction::Logs: {
      FetchedLogs logs;
      logs.kind = kind;
      const LogsOutput parts = split_logs_output(output);
      // The log holds what proxy users sent (host names, request lines): shown in the window and printed by
      // the command line, it keeps no escape sequence, control character or bidirectional control.
      logs.text = terminal_text(parts.log);
      logs.size = read_u64(parts.head, "QJ_LOG_SIZE").value_or(0);
      logs.log_on = marker_value(parts.head, "QJ_LOG_STATE") == "on";
      out.summary = fmt::format("{} satır log", count_text_lines(logs.text));
      out.update.logs = std::move(logs);
      break;
    }
    case ServiceAction::ClearLogs:
      out.summary = "Loglar temizlendi";
      break;
    case ServiceAction::RotationStatus: {
      RotationInfo rot;
      const std::optional<uint64_t> minutes = read_u64(output, "QJ_ROT");
      rot.minutes = minutes && *minutes <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*minutes) : 0;
      rot.last = read_u64(output, "QJ_ROT_LAST");
      out.summary = rot.minutes != 0 ? fmt::format("Rotasyon {} dakikada bir", rot.minutes) : "Rotasyon kapalı";
      out.update.rotation = rot;
      break;
    }
    case ServiceAction::Uninstall:
      out.summary = "Kurulum sunucudan kaldırıldı";
      out.update.removed_kind = kind;
      break;
    default: {
      const bool running = output.find("QJ_STATE:running") != std::string_view::npos;
      out.update.service_state = ServiceState{kind, running};
      if (std::optional<ProxyListBlock> block = parse_proxy_list(output)) {
        out.update.list = ListPart{std::move(block->text), kind, block->count};
      }
      out.summary = running ? "Proxy servisi çalışıyor" : "Proxy servisi durdurulmuş";
      // A start that leaves nothing running, or a stop that leaves something running, did not do its job.
      if ((action == ServiceAction::Start || action == ServiceAction::Restart) && !running) {
        const std::string why = marker_value(output, "QJ_START_FAIL").value_or("");
        out.failure = why.empty() ? std::string("Proxy servisi başlatılamadı")
                                  : fmt::format("Proxy servisi başlatılamadı: {}", why);
      } else if (action == ServiceAction::Stop && running) {
        out.failure = std::string("Proxy servisi durdurulamadı: 3proxy hâlâ çalışıyor");
      }
      break;
    }
  }
  return out;
}

asio::awaitable<OpResult> op_service_action(JobContext ctx, ServiceRequest req) {
  set_stage(ctx, "Bağlanılıyor", 0.2f);
  SshResult connected = co_await connect_and_log(ctx, std::move(req.conn));
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);

  set_stage(ctx, "Sunucuda uygulanıyor", 0.5f);
  auto out = co_await exec_with_timeout(session, service_action_script(req.action, req.kind, req.lines), 180);
  if (!out) co_return std::unexpected(out.error());
  if (out->find("QJ_ACT_OK") == std::string::npos) {
    co_return std::unexpected(std::string("Sunucuya ulaşılamadı veya işlem tamamlanamadı."));
  }

  ServiceOutcome outcome = read_service_output(req.action, req.kind, *out);
  log_line(ctx, outcome.summary);
  send_job_update(ctx, std::move(outcome.update));
  // The state that was found is sent and the status read again either way, so the window shows what the
  // server really runs after a failed start too.

  // The actions that can change what is installed or running are followed by a fresh status.
  const auto code = static_cast<uint32_t>(req.action);
  if (code <= 3 || code == 7) {
    co_await send_fresh_status(ctx, session);
  }

  if (auto lost = session_lost(session)) co_return std::unexpected(std::move(*lost));
  co_await ssh_disconnect(std::move(session));
  if (outcome.failure) co_return std::unexpected(std::move(*outcome.failure));
  co_return std::move(outcome.summary);
}

}  // namespace qj
