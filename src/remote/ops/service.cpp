// The service action operation and its scripts. The process test in qj_pids is the same one the status
// script uses (comm "3proxy", then our executable or our config in the command line), so that what this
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
#include "remote/ssh.hpp"
#include "remote/text.hpp"
#include "text/number.hpp"

namespace qj {

namespace {

constexpr std::string_view kStatePart =
    "if [ -n \"$(qj_pids)\" ]; then echo QJ_STATE:running; else echo QJ_STATE:stopped; fi";

// After a start: when nothing of ours runs, why. The daemon's own words (a configuration it refuses) come
// from the error file that the start part leaves.
std::string start_failure_part(std::string_view d) {
  return fmt::format(
      "if [ -z \"$(qj_pids)\" ]; then if [ ! -x {0}/bin/3proxy ]; then echo \"QJ_START_FAIL:{0}/bin/3proxy yok\"; "
      "elif [ ! -f {0}/3proxy.cfg ]; then echo \"QJ_START_FAIL:yapılandırma dosyası {0}/3proxy.cfg yok\"; "
      "else e=$(head -c 300 \"$QJ_START_ERR\" 2>/dev/null | tr '\\n' ' ' | sed 's/ *$//'); "
      "echo \"QJ_START_FAIL:3proxy başladıktan sonra çalışmıyor${{e:+ ($e)}}\"; fi; fi; "
      "[ \"$QJ_START_ERR\" = /dev/null ] || rm -f \"$QJ_START_ERR\"",
      d);
}

// "Durdur" is remembered on the server, in the installation folder, before the daemon is ended: the set's
// own scheduled runs (rotation, the timer, the start after a boot) and its management changes then start
// nothing until "Başlat" or "Yeniden başlat" takes the file away. It holds the kernel's boot id, which tells
// the start after a boot that the set's addresses and ports need putting back (without a daemon).
std::string stop_mark_part(std::string_view d) {
  return fmt::format("[ -d {0} ] && {{ cat /proc/sys/kernel/random/boot_id 2>/dev/null || true; }} > {0}/.stopped", d);
}

std::string stop_unmark_part(std::string_view d) { return fmt::format("rm -f {}/.stopped", d); }

std::string list_part(std::string_view d) {
  return fmt::format(
      "if [ -f {0}/proxyler.txt ]; then echo \"QJ_PX_START:$(wc -l < {0}/proxyler.txt)\"; cat {0}/proxyler.txt; "
      "echo QJ_PX_END; fi",
      d);
}

std::string log_script(std::string_view d, uint32_t n) {
  return fmt::format(
      "l=$(grep -m1 '^LOG=' {0}/.meta 2>/dev/null); "
      "if [ -n \"$l\" ]; then echo \"QJ_LOG_STATE:$(printf '%s\\n' \"$l\" | cut -d= -f2)\"; "
      "else echo QJ_LOG_STATE:off; fi; "
      "if [ -f {0}/3proxy.log ]; then echo \"QJ_LOG_SIZE:$(stat -c %s {0}/3proxy.log 2>/dev/null)\"; "
      "echo QJ_LOG_START; tail -n {1} {0}/3proxy.log 2>/dev/null; echo QJ_LOG_END; "
      "else echo QJ_LOG_SIZE:0; fi; echo QJ_ACT_OK",
      d, n);
}

// Root's crontab when it can be read, else the file the installer keeps when there is no crontab.
constexpr std::string_view kRotationScript =
    "if c=$(crontab -u root -l 2>/dev/null); then l=$(printf '%s\\n' \"$c\" | grep -m1 'rotat.sh'); "
    "else l=$(grep -m1 'rotat.sh' /root/.qj-crontab 2>/dev/null); fi; "
    "m=$(printf '%s\\n' \"$l\" | sed -n 's|^\\*/\\([0-9]*\\) .*|\\1|p'); echo \"QJ_ROT:${m:-0}\"; "
    "if [ -f /root/ip.list ]; then echo \"QJ_ROT_LAST:$(stat -c %Y /root/ip.list 2>/dev/null)\"; fi; "
    "echo QJ_ACT_OK";

// The IPv6 set's leftovers: the addresses it put on the interfaces, its rotation entries and its helper
// files. Ends with "; " so that the removal goes on after it. The IPv4 set's start-after-boot line also
// names a rotat.sh (its own folder's); it stays, or that set would not come back after the next reboot.
constexpr std::string_view kIpv6RemovalExtra =
    "b=$(ip -6 -o addr show scope global 2>/dev/null | wc -l); "
    "[ -f /root/ip.list3.sh ] && bash /root/ip.list3.sh >/dev/null 2>&1; "
    "if [ -f /root/ip.list ]; then while read -r a; do [ -n \"$a\" ] || continue; "
    "ip -6 -o addr show to \"$a/128\" 2>/dev/null | while read -r _ dev _ x _; do "
    "ip -6 addr del \"$x\" dev \"$dev\" 2>/dev/null; done; done < /root/ip.list; fi; "
    "c=$(ip -6 -o addr show scope global 2>/dev/null | wc -l); echo \"QJ_V6DEL:$((b - c))\"; "
    "if command -v crontab >/dev/null 2>&1 && t=$(crontab -u root -l 2>/dev/null); then "
    "printf '%s\\n' \"$t\" | awk '!/rotat.sh/ || index($0, \"/root/3proxy-ipv4/rotat.sh\")' | "
    "crontab -u root - 2>/dev/null; fi; "
    "rm -f /root/.qj-crontab; "
    "if [ -f /etc/systemd/system/qj-rotat.timer ]; then systemctl disable --now qj-rotat.timer >/dev/null 2>&1; "
    "rm -f /etc/systemd/system/qj-rotat.service /etc/systemd/system/qj-rotat.timer; "
    "systemctl daemon-reload >/dev/null 2>&1; fi; "
    "rm -f /root/ip.list /root/ip.list2.sh /root/ip.list3.sh /root/data1.txt /root/data4.txt /root/random3.sh "
    "/root/proxyekle.sh /root/linkal.sh; ";

// What the installation changed in the kernel's port settings goes back: its reserved ports leave
// ip_local_reserved_ports (cut out by number, since the kernel joins neighbouring ranges; the other set's
// reservation is written again in case the two ranges overlapped), and an ephemeral range that it
// narrowed is restored. Ends with "; ".
std::string port_release_part(std::string_view d, std::string_view other) {
  return fmt::format(
      "r=$(grep -m1 '^RESV=' {0}/.meta 2>/dev/null | cut -d= -f2); "
      "e=$(grep -m1 '^EPH=' {0}/.meta 2>/dev/null | cut -d= -f2); "
      "o=$(grep -m1 '^RESV=' {1}/.meta 2>/dev/null | cut -d= -f2); "
      "if [ -n \"$r\" ]; then v=$(awk -v lo=\"${{r%-*}}\" -v hi=\"${{r#*-}}\" -v add=\"$o\" '"
      "function put(t) {{ out = out (out == \"\" ? \"\" : \",\") t }} "
      "{{ n = split($0, a, \",\"); for (i = 1; i <= n; i++) {{ if (a[i] == \"\") continue; "
      "split(a[i], b, \"-\"); s = b[1] + 0; e = (b[2] == \"\") ? s : b[2] + 0; "
      "if (e < lo + 0 || s > hi + 0) {{ put(s == e ? s : s \"-\" e); continue }} "
      "if (s < lo + 0) put(s == lo - 1 ? s : s \"-\" (lo - 1)); "
      "if (e > hi + 0) put(e == hi + 1 ? e : (hi + 1) \"-\" e) }} }} "
      "END {{ if (add != \"\") put(add); print out }}' /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null); "
      "echo \"$v\" > /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null; fi; "
      "if [ -n \"$e\" ]; then echo \"$e\" > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null; fi; ",
      d, other);
}

std::string removal_script(AddressKind kind, std::string_view d) {
  const bool v6 = kind == AddressKind::Ipv6;
  return fmt::format(
      "{}; {}; {}{} rm -rf {}; rm -f {} 2>/dev/null; [ -d /root/3proxy ] || [ -d /root/3proxy-ipv4 ] || "
      "rm -rf /root/.qj-bin; echo QJ_REMOVED; echo QJ_ACT_OK",
      qj_pids_function(d), service_stop_part(d),
      port_release_part(d, install_dir(v6 ? AddressKind::Ipv4 : AddressKind::Ipv6)),
      v6 ? kIpv6RemovalExtra : std::string_view(), d,
      v6 ? "/root/proxyler_sifre_*.zip" : "/root/ipv4_proxyler_sifre_*.zip");
}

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

std::string qj_pids_function(std::string_view d) {
  return fmt::format(
      "qj_pids() {{ for p in /proc/[0-9]*; do [ \"$(cat \"$p/comm\" 2>/dev/null)\" = 3proxy ] || continue; "
      "if [ \"$(readlink \"$p/exe\" 2>/dev/null)\" = \"{0}/bin/3proxy\" ] || "
      "tr '\\000' ' ' 2>/dev/null < \"$p/cmdline\" | grep -qF \"{0}/3proxy.cfg\" 2>/dev/null; "
      "then echo \"${{p#/proc/}}\"; fi; done; }}",
      d);
}

std::string service_start_part(std::string_view d) {
  return fmt::format(
      "cd {0} 2>/dev/null || true; ulimit -n 600000 2>/dev/null; ulimit -u 600000 2>/dev/null; "
      "QJ_START_ERR=$(mktemp /tmp/qj-start.XXXXXX 2>/dev/null || echo /dev/null); "
      "if [ -z \"$(qj_pids)\" ] && [ -x {0}/bin/3proxy ] && [ -f {0}/3proxy.cfg ]; then "
      "{0}/bin/3proxy {0}/3proxy.cfg >/dev/null 2>\"$QJ_START_ERR\"; sleep 2; fi; "
      "p=$(qj_pids | head -n 1); if [ -n \"$p\" ]; then echo \"$p\" > {0}/3proxy.pid; fi",
      d);
}

std::string service_stop_part(std::string_view d) {
  return fmt::format(
      "for p in $(qj_pids); do kill \"$p\" 2>/dev/null; done; sleep 1; "
      "for p in $(qj_pids); do kill -9 \"$p\" 2>/dev/null; done; rm -f {}/3proxy.pid; true",
      d);
}

std::string service_action_script(ServiceAction action, AddressKind kind, uint32_t lines) {
  const std::string d(install_dir(kind));
  switch (action) {
    case ServiceAction::Start:
      return fmt::format("{}; {}; {}; {}; {}; echo QJ_ACT_OK", qj_pids_function(d), stop_unmark_part(d),
                         service_start_part(d), start_failure_part(d), kStatePart);
    case ServiceAction::Stop:
      return fmt::format("{}; {}; {}; {}; echo QJ_ACT_OK", qj_pids_function(d), stop_mark_part(d), service_stop_part(d),
                         kStatePart);
    case ServiceAction::Restart:
      return fmt::format("{}; {}; sleep 1; {}; {}; {}; {}; echo QJ_ACT_OK", qj_pids_function(d), service_stop_part(d),
                         stop_unmark_part(d), service_start_part(d), start_failure_part(d), kStatePart);
    case ServiceAction::Logs:
      return log_script(d, clamp_log_lines(lines));
    case ServiceAction::ClearLogs:
      return fmt::format("[ -f {0}/3proxy.log ] && : > {0}/3proxy.log; echo QJ_ACT_OK", d);
    case ServiceAction::RotationStatus:
      return std::string(kRotationScript);
    case ServiceAction::Uninstall:
      return removal_script(kind, d);
    default:
      return fmt::format("{}; {}; {}; echo QJ_ACT_OK", qj_pids_function(d), list_part(d), kStatePart);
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
    auto status_out = co_await exec_with_timeout(session, std::string(status_script), 30);
    JobUpdate update;
    update.status = parse_status(status_out ? std::string_view(*status_out) : std::string_view());
    send_job_update(ctx, std::move(update));
  }

  co_await ssh_disconnect(std::move(session));
  if (outcome.failure) co_return std::unexpected(std::move(*outcome.failure));
  co_return std::move(outcome.summary);
}

}  // namespace qj
