// The command-line mode. One job (or one proxy test) per run; its log goes to standard output while it
// runs, then its updates and the result line. Usage and form errors go to standard error with exit code 2.

#include "app/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "checker/cli_check.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ops/service.hpp"
#include "remote/spec.hpp"
#include "remote/text.hpp"
#include "store/json.hpp"
#include "text/args.hpp"
#include "text/number.hpp"
#include "text/quote.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

namespace qj {

namespace {

// Everything on standard output passes here: much of it is the server's text, and a terminal must get
// none of the server's escape sequences or control characters from it.
void write_out(std::string_view raw) {
  const std::string text = terminal_text(raw);
  if (!text.empty()) platform::write_stdout(text);
}

void write_err(std::string_view text) { platform::write_stderr(text); }


std::string first_line(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string meta_text(const Installation& inst) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : inst.meta) {
    // The set's password never reaches the terminal.
    if (key == "PASS") continue;
    if (!first) out += ", ";
    first = false;
    out += fmt::format("({}, {})", debug_quote(key), debug_quote(value));
  }
  return out + "]";
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quote(*v)) : std::string("None");
}

std::optional<std::string> qj_pass_from_environment() {
  return platform::env_text("QJ_PASS");
}

}  // namespace

// ---- arguments ----

std::string flag_value(const std::vector<std::string>& args, std::string_view option) {
  return option_value(args, option).value_or(std::string());
}

std::optional<uint32_t> cli_number(std::string_view text) {
  std::optional<uint64_t> v = parse_unsigned(text, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

uint16_t cli_port(std::string_view text) {
  return static_cast<uint16_t>(parse_unsigned(text, std::numeric_limits<uint16_t>::max()).value_or(22));
}

// A word read as the other set would act on the wrong set: "--kind IPv4 --action uninstall" must remove
// the IPv4 set, and a misspelt kind must remove neither.
std::expected<AddressKind, std::string> cli_kind(const std::optional<std::string>& text) {
  if (!text) return AddressKind::Ipv6;
  if (std::optional<AddressKind> kind = address_kind_from_word(*text)) return *kind;
  return std::unexpected(fmt::format("--kind {}: ipv4 ya da ipv6 olmalı", debug_quote(*text)));
}

ServiceAction cli_service_action(std::string_view text) {
  if (text == "start") return ServiceAction::Start;
  if (text == "stop") return ServiceAction::Stop;
  if (text == "restart") return ServiceAction::Restart;
  if (text == "logs") return ServiceAction::Logs;
  if (text == "log_clear") return ServiceAction::ClearLogs;
  if (text == "rotation_status") return ServiceAction::RotationStatus;
  if (text == "uninstall") return ServiceAction::Uninstall;
  return ServiceAction::Refresh;
}

namespace {

constexpr std::string_view kManageNames =
    "auth_random, auth_none, auth_manual, regen_pass, wl_add, wl_clear, add, addip, del, log_on, log_off, rot_on, "
    "rot_off, rot_now, port";

}  // namespace

// A request changes customers' proxies, so nothing is guessed: a name outside the table, a number that is
// not one or is out of the set's range, a request the set does not have, end here before anything connects.
// Only a name given without any value takes the table's default.
std::expected<ManageRequest, std::string> cli_manage_request(std::string_view text, AddressKind kind) {
  const std::size_t colon = text.find(':');
  const bool has_value = colon != std::string_view::npos;
  const std::string_view name = text.substr(0, colon);
  const std::string_view value = has_value ? text.substr(colon + 1) : std::string_view();
  // A refused value is quoted back, but never a typed password: it would stand on the screen and in logs of
  // the run.
  auto refuse = [&](std::string_view why) {
    std::string shown(text);
    if (name == "auth_manual") {
      if (const std::size_t sep = value.find(':'); sep != std::string_view::npos)
        shown = fmt::format("{}:{}:***", name, value.substr(0, sep));
    }
    return std::unexpected(fmt::format("--manage {}: {}", debug_quote(shown), why));
  };

  ManageRequest r;
  // The number of a name that takes one; a bad one is reported with the range the set accepts.
  std::optional<std::string> bad_number;
  auto number = [&](uint32_t fallback) -> uint32_t {
    if (!has_value) return fallback;
    if (std::optional<uint32_t> n = cli_number(value)) return *n;
    bad_number = fmt::format("{} bir sayı değil", debug_quote(value));
    return 0;  // outside every range, so the set's check below names the range
  };

  if (text.empty()) {
    return std::unexpected(
        fmt::format("yönetim isteği verilmedi: --manage AD[:DEĞER] gerekli (adlar: {})", kManageNames));
  } else if (name == "auth_random") {
    r.kind = ManageKind::SetAuth;
    r.auth.kind = ProxyAuth::Random;
  } else if (name == "auth_none") {
    r.kind = ManageKind::SetAuth;
    r.auth.kind = ProxyAuth::None;
  } else if (name == "auth_manual") {
    const std::size_t sep = value.find(':');
    if (sep == std::string_view::npos) {
      return std::unexpected(std::string(
          value.empty() ? "auth_manual için kullanıcı adı ve şifre eksik; biçim: --manage auth_manual:KULLANICI:ŞİFRE"
                        : "auth_manual için şifre eksik; biçim: --manage auth_manual:KULLANICI:ŞİFRE"));
    }
    r.kind = ManageKind::SetAuth;
    r.auth.kind = ProxyAuth::Manual;
    r.auth.user = std::string(value.substr(0, sep));
    r.auth.pass = std::string(value.substr(sep + 1));
    // A line break is refused as such wherever it was typed, also where trimming would drop it.
    if (std::expected<void, std::string> safe = check_manage_request(r); !safe) return refuse(safe.error());
    auto credentials = check_credentials(r.auth.user, r.auth.pass);
    if (!credentials) return refuse(credentials.error());
    r.auth.user = std::move(credentials->first);
    r.auth.pass = std::move(credentials->second);
  } else if (name == "regen_pass") {
    r.kind = ManageKind::RenewPasswords;
  } else if (name == "wl_add") {
    r.kind = ManageKind::WhitelistAdd;
    r.ips = {std::string(value)};
    if (std::expected<void, std::string> safe = check_manage_request(r); !safe) return refuse(safe.error());
    auto ips = parse_whitelist(value);
    if (!ips) return refuse(ips.error());
    r.ips = std::move(*ips);
  } else if (name == "wl_clear") {
    r.kind = ManageKind::WhitelistClear;
  } else if (name == "add") {
    r.kind = ManageKind::AddProxies;
    r.count = number(1);
  } else if (name == "addip") {
    r.kind = ManageKind::AddIp;
    r.address = std::string(trim_unicode(value));
  } else if (name == "del") {
    r.kind = ManageKind::DeleteLast;
    r.count = number(1);
  } else if (name == "log_on" || name == "log_off") {
    r.kind = ManageKind::SetLog;
    r.log_on = name == "log_on";
  } else if (name == "rot_on") {
    r.kind = ManageKind::SetRotation;
    r.minutes = number(10);
  } else if (name == "rot_off") {
    r.kind = ManageKind::RotationOff;
  } else if (name == "rot_now") {
    r.kind = ManageKind::RotateNow;
  } else if (name == "port") {
    r.kind = ManageKind::SetPort;
    r.port = number(20000);
  } else {
    return refuse(fmt::format("bilinmeyen istek adı {} (adlar: {})", debug_quote(name), kManageNames));
  }
  if (std::expected<void, std::string> fits = check_manage_for_set(r, kind); !fits) {
    return refuse(bad_number ? fmt::format("{}; {}", *bad_number, fits.error()) : fits.error());
  }
  return r;
}

Server cli_server(const std::vector<std::string>& args, const std::optional<std::string>& qj_pass,
                  const std::function<std::string(const std::string&)>& read_key) {
  Server s = new_server(0);
  s.name.clear();
  s.host = flag_value(args, "--host");
  s.port = cli_port(flag_value(args, "--port"));
  const std::string user = flag_value(args, "--user");
  s.user = user.empty() ? "root" : user;
  const std::string keyfile = flag_value(args, "--keyfile");
  if (!keyfile.empty()) {
    s.method = AuthMethod::Key;
    s.key = read_key(keyfile);
  } else {
    s.method = AuthMethod::Password;
    s.password = qj_pass ? *qj_pass : flag_value(args, "--pass");
  }
  // Nothing is stored between runs, so without --hostkey every run trusts the key offered, as on first use.
  s.host_key = flag_value(args, "--hostkey");
  return s;
}

std::string cli_key_text(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  drop_utf8_bom(*text);
  return std::move(*text);
}

// ---- printing ----

std::string update_lines(const JobUpdate& u) {
  std::string out;
  if (u.list) {
    out += fmt::format("\n[güncelleme] {} liste: {} proxy, ilk satır: {}\n", address_kind_text(u.list->kind),
                       u.list->count, first_line(u.list->text));
  }
  if (u.status) {
    for (const Installation& inst : u.status->installations) {
      out += fmt::format("[güncelleme] kurulum {} çalışıyor={} adet={} meta={}\n",
                         inst.ipv4 ? "Some(Ipv4)" : "Some(Ipv6)", inst.running, inst.count, meta_text(inst));
    }
    out += fmt::format("[güncelleme] rotasyon={} uptime={} load={} mem={}\n", u.status->rotation, u.status->uptime,
                       u.status->load, u.status->mem);
  }
  if (u.scan) {
    out += fmt::format("[güncelleme] probe öneri ipv4={} prefix={}/{} ipv6_ok={} nat={}\n", u.scan->ipv4_suggestion,
                       optional_text(u.scan->ipv6_suggestion), optional_text(u.scan->subnet_suggestion),
                       u.scan->ipv6_reachable, u.scan->behind_nat);
  }
  if (u.logs) {
    out += fmt::format("[güncelleme] log açık={} boyut={} satır={}\n", u.logs->log_on, u.logs->size,
                       count_text_lines(u.logs->text));
  }
  if (u.rotation) {
    const std::string last = u.rotation->last ? fmt::format("Some({})", *u.rotation->last) : std::string("None");
    out += fmt::format("[güncelleme] rotasyon ({}, {})\n", u.rotation->minutes, last);
  }
  if (u.removed_kind) out += fmt::format("[güncelleme] kaldırıldı {}\n", address_kind_text(*u.removed_kind));
  if (u.service_state) {
    out += fmt::format("[güncelleme] çalışma {}\n", kind_and_flag_text(u.service_state->kind, u.service_state->running));
  }
  return out;
}

const std::string_view log_cut_notice = "[log sınırı aşıldı: baştaki metin atıldı, kalan kısım baştan yazılıyor]\n";

std::string LogFollower::next(std::string_view log) {
  std::string out;
  std::size_t from = printed_;
  const bool cut = log.size() < printed_ ||
                   (!tail_.empty() && log.compare(printed_ - tail_.size(), tail_.size(), tail_) != 0);
  if (cut) {
    if (!tail_.empty() && tail_.back() != '\n') out += '\n';
    out += log_cut_notice;
    from = 0;
  }
  from = next_char_boundary(log, from);
  if (log.size() > from) out.append(log.substr(from));
  if (log.size() > from || cut) {
    printed_ = log.size();
    const std::size_t keep = std::min(kTail, log.size());
    tail_.assign(log.substr(log.size() - keep));
  }
  return out;
}

// ---- the run ----

namespace {

// Polls the table every 200 ms and copies new log text out; once the job has ended, prints its updates
// and the result line. The table lock is held while printing, as nothing else waits on it for long here.
int follow_job(OpsContext& ops, UpdateReceiver& updates, uint64_t id) {
  LogFollower follower;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(ops.jobs->mu);
    Job* job = find_job(ops.jobs->jobs, id);
    if (job == nullptr) return 1;  // one job per run: never trimmed
    write_out(follower.next(job->log));
    if (job->status.is_running()) continue;

    while (true) {
      std::expected<JobUpdate, RecvError> u = updates.try_recv();
      if (!u) break;
      write_out(update_lines(*u));
    }
    write_out(fmt::format("\n=== SONUÇ: {}\n", job_status_debug(job->status)));
    return job->status.kind == JobStatus::Kind::Ok ? 0 : 1;
  }
}

}  // namespace

int run_cli(asio::any_io_executor runtime, const std::vector<std::string>& args) {
  const std::string action = args.empty() ? std::string() : args.front();

  const Server server = cli_server(args, qj_pass_from_environment(), cli_key_text);
  const ConnectParams conn = connect_params(server);

  auto [ops, updates] = make_ops_context(runtime, [] {});
  constexpr uint64_t kServerId = 1;
  // Read by action, manage and check; a bad one ends those runs here, before anything connects.
  const std::expected<AddressKind, std::string> kind = cli_kind(option_value(args, "--kind"));
  auto refuse = [](const std::string& why) {
    write_err(why + "\n");
    return 2;
  };

  uint64_t id = 0;
  if (action == "test") {
    id = start_job(ops, kServerId, action, op_server_info, conn);
  } else if (action == "status") {
    id = start_job(ops, kServerId, action, op_read_status, conn);
  } else if (action == "probe") {
    id = start_job(ops, kServerId, action, op_ip_scan, conn);
  } else if (action == "install") {
    // The form is usually the content of a file ("$(cat form.json)", Get-Content), which Notepad and
    // PowerShell begin with a byte-order mark.
    std::string form_text = flag_value(args, "--json");
    drop_utf8_bom(form_text);
    std::expected<DeployForm, std::string> form = read_deploy_form_json(form_text);
    if (!form) {
      write_err(fmt::format("form JSON hatalı: {}\n", form.error()));
      return 2;
    }
    std::expected<DeploySpec, std::string> spec = validate_form(*form);
    if (!spec) {
      write_err(fmt::format("doğrulama: {}\n", spec.error()));
      return 2;
    }
    id = start_job(ops, kServerId, action, op_deploy,
                   DeployRequest{conn, std::move(*spec), form->disable_firewall, form->selftest});
  } else if (action == "action") {
    if (!kind) return refuse(kind.error());
    ServiceRequest req{conn, cli_service_action(flag_value(args, "--action")), 500, *kind};
    id = start_job(ops, kServerId, action, op_service_action, std::move(req));
  } else if (action == "manage") {
    if (!kind) return refuse(kind.error());
    std::expected<ManageRequest, std::string> request = cli_manage_request(flag_value(args, "--manage"), *kind);
    if (!request) {
      write_err(request.error() + "\n");
      return 2;
    }
    // A line break inside a value would become further menu answers on the server.
    if (std::expected<void, std::string> safe = check_manage_request(*request); !safe) {
      write_err(safe.error() + "\n");
      return 2;
    }
    id = start_job(ops, kServerId, action, op_manage, ManageOpRequest{conn, std::move(*request), *kind});
  } else if (action == "cmd") {
    id = start_job(ops, kServerId, action, op_run_command, CommandRequest{conn, flag_value(args, "--cmd")});
  } else if (action == "check") {
    if (!kind) return refuse(kind.error());
    std::ostringstream rows;
    const int code = run_check_action(runtime, check_options_from_args(args), rows, platform::stderr_stream());
    write_out(rows.str());
    platform::stderr_stream().flush();
    return code;
  } else {
    write_err(fmt::format("bilinmeyen işlem: {}\n", action));
    return 2;
  }
  return follow_job(ops, updates, id);
}

}  // namespace qj
