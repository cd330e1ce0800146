// The deployment: connect, check root and (for an IPv6 set) the server's IPv6 against the typed prefix,
// optionally switch the firewalls off (saving their rules first), make sure the executable is there, clear
// the addresses that an earlier IPv6 set left behind when no set owns them any more, run the built-in
// installer with all its answers on standard input, then read the list, test the first proxy from the
// server itself and re-read the status. The installer builds the new set beside the running one and
// switches over only at its end, so a refused, cancelled or cut-off run leaves the running set as it was.
//
// The user's cancel is honoured between the steps and at once inside the installer and the upload; the
// short probes run to their own limits. A cancel inside the installer stops the installer, but a switch to
// the new set that has already begun runs to its end (it is what keeps the server whole), so the result
// then says which set the server runs, and the list sent is always the one the server serves. The
// installer's own verdict is cross-checked with what it left on the server, since a script can fail
// half-way after printing its success line, or succeed quietly.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/ops/deploy.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ops/status.hpp"
#include "remote/ops/upload.hpp"
#include "remote/payload.hpp"
#include "remote/server_shell.hpp"
#include "remote/spec.hpp"
#include "remote/ssh.hpp"
#include "remote/text.hpp"
#include "text/ip.hpp"
#include "text/number.hpp"
#include "text/space.hpp"

namespace qj {

namespace {

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A signed decimal: an optional sign, then digits only.
std::optional<int64_t> parse_signed(std::string_view text) {
  if (text.starts_with('-')) {
    const auto value = parse_digits(text.substr(1), uint64_t(INT64_MAX) + 1);
    if (!value) return std::nullopt;
    return static_cast<int64_t>(0 - *value);
  }
  const auto value = parse_unsigned(text, uint64_t(INT64_MAX));
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

std::string joined(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The set identity a command printed: the value of QJ_SETID ("" without a set), or nothing when the
// command did not finish.
std::optional<std::string> read_identity(const std::expected<std::string, std::string>& out, std::string_view done) {
  if (!out || !contains(*out, done)) return std::nullopt;
  return marker_value(*out, "QJ_SETID").value_or(std::string());
}

const Installation* installation_of(const std::optional<InstallStatus>& status, AddressKind kind) {
  if (!status) return nullptr;
  for (const Installation& inst : status->installations)
    if (inst.ipv4 == (kind == AddressKind::Ipv4)) return &inst;
  return nullptr;
}

// A refusal's reason, made a sentence that the next one can follow.
std::string sentence(std::string text) {
  if (!text.empty() && !text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
  return text;
}

}  // namespace

std::string set_identity_command(AddressKind kind) {
  return shell_command(server_shell::deploy_set_id, {install_dir(kind)});
}

std::string settle_command(AddressKind kind) { return shell_command(server_shell::deploy_settle, {install_dir(kind)}); }

const std::string_view kIpv6CheckCommand = server_shell::deploy_ipv6_check;
const std::string_view kFirewallCommand = server_shell::deploy_firewall;
const std::string_view kOldIpv6Command = server_shell::deploy_old_ipv6;

asio::awaitable<OpResult> op_deploy(JobContext ctx, DeployRequest req) {
  const DeploySpec& plan = req.spec;
  const bool ipv4 = plan.ipv4_mode;
  const AddressKind kind = ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6;

  // The script is unpacked before the server is touched: a damaged payload fails every run the same way.
  auto script = embedded_script(ipv4);
  if (!script) co_return fail(script.error());
  for (const auto& [label, value] : spec_summary(plan)) log_line(ctx, fmt::format("  {}: {}", label, value));

  set_stage(ctx, "Bağlantı kuruluyor", 0.05f);
  SshResult connected = co_await connect_and_log(ctx, req.conn);
  if (!connected) co_return fail(connected.error());
  SshSession session = std::move(*connected);

  auto probe = co_await exec_with_timeout(session, std::string(info_probe_command), 30);
  if (!probe) co_return fail(probe.error());
  if (!contains(*probe, "QJ_OK_")) {
    co_return fail("Sunucuya bağlanılamadı. Adres, port, kullanıcı ve şifre/anahtar bilgilerini kontrol edin.");
  }
  if (!contains(*probe, "QJ_OK_0")) {
    co_return fail("Kurulum root yetkisi gerektirir. Lütfen root kullanıcısı veya yetkili bir hesap girin.");
  }
  log_line(ctx, fmt::format("Bağlantı başarılı. {}", marker_value(*probe, "QJ_OS").value_or(std::string())));
  if (auto c = check_cancelled(ctx); !c) co_return fail(c.error());

  if (!ipv4) {
    set_stage(ctx, "IPv6 kontrol ediliyor", 0.09f);
    auto v6 = co_await exec_with_timeout(session, std::string(kIpv6CheckCommand), 40);
    if (!v6) co_return fail(v6.error());
    // Without the end marker the address listing may be cut short; judging the prefix on half a list would
    // refuse good servers, so the checks are skipped instead.
    if (const auto done = v6->find("QJ_V6_DONE"); done != std::string::npos) {
      const std::vector<std::string> addresses = ipv6_lines(std::string_view(*v6).substr(0, done));
      log_line(ctx, fmt::format("Sunucudaki global IPv6: {}",
                                addresses.empty() ? std::string("yok") : shortened_listing(addresses, "adres")));
      if (addresses.empty()) {
        co_return fail(
            "Sunucunuzda internete açık (global) bir IPv6 adresi yok; yalnızca yerel fe80 adresi var. IPv6 proxy "
            "için sağlayıcınızın sunucuya IPv6 bloğu (ör. /64) atamasını isteyin, ardından tekrar deneyin.");
      }
      if (!first_address_in_prefix(addresses, plan.prefix, plan.subnet)) {
        co_return fail(fmt::format(
            "Girdiğiniz prefix ({}/{}) sunucunuzdaki IPv6 adresleriyle uyuşmuyor. Sunucudaki adres: {} — bu adresi "
            "prefix alanına yapıştırarak tekrar deneyin.",
            plan.prefix, plan.subnet, joined(addresses, 3)));
      }
      if (contains(*v6, "QJ6NET:fail")) {
        co_return fail(
            "Sunucunuzda IPv6 adresi var ama IPv6 ile internete çıkamıyor; ağ geçidi (rota) ayarı eksik ya da "
            "hatalı. Sağlayıcınızın verdiği IPv6 gateway bilgisini sunucunuzun ağ ayarına ekleyin, ardından tekrar "
            "deneyin.");
      }
    }
    if (auto c = check_cancelled(ctx); !c) co_return fail(c.error());
  }

  if (req.disable_firewall) {
    set_stage(ctx, "Güvenlik duvarı kapatılıyor", 0.12f);
    auto fw = co_await exec_with_timeout(session, std::string(kFirewallCommand), 90);
    const std::string out = fw ? std::move(*fw) : std::string();
    if (!contains(out, "QJ_FW_DONE")) {
      log_line(ctx, "Güvenlik duvarı adımı tamamlanamadı, kuruluma devam ediliyor.");
    } else {
      const std::string names(trim_ascii(marker_value(out, "QJ_FW").value_or(std::string())));
      if (names == "yok") {
        log_line(ctx, "Güvenlik duvarı: etkin güvenlik duvarı bulunamadı");
      } else {
        log_line(ctx, fmt::format("Güvenlik duvarı kapatıldı ({})", names));
        if (auto backup = marker_value(out, "QJ_FW_BACKUP")) {
          log_line(ctx, fmt::format("Kapatılan kuralların yedeği: {}", trim_ascii(*backup)));
        }
      }
    }
    if (auto c = check_cancelled(ctx); !c) co_return fail(c.error());
  }

  set_stage(ctx, "3proxy hazırlanıyor", 0.15f);
  auto up = co_await upload_3proxy(ctx, session, ipv4);
  if (!up) co_return fail(up.error());
  if (auto c = check_cancelled(ctx); !c) co_return fail(c.error());

  if (!ipv4) {
    auto del = co_await exec_with_timeout(session, std::string(kOldIpv6Command), 120);
    if (del) {
      const std::optional<int64_t> removed =
          parse_signed(marker_value(*del, "QJ_V6DEL").value_or(std::string()));
      if (removed && *removed > 0) {
        log_line(ctx, fmt::format("Önceki kurulumdan kalan {} IPv6 adresi kaldırıldı.", *removed));
      }
    }
  }
  if (auto c = check_cancelled(ctx); !c) co_return fail(c.error());

  // The set that runs now, to tell afterwards whether a stopped or refused run changed it.
  const std::optional<std::string> set_before =
      read_identity(co_await exec_with_timeout(session, set_identity_command(kind), 30), "QJ_SETID_DONE");

  set_stage(ctx, "Kurulum çalışıyor", 0.25f);
  log_line(ctx, "Kurulum başlatılıyor… (adresler ve yapılandırma hazırlanır)\n");
  ScriptOutputState state;
  auto run = co_await ssh_exec_stream(session, run_script_command(*script, 1500, session.peer_ip),
                                      deploy_answers(plan), 1530, ctx.cancel,
                                      [&ctx, &state](std::string_view chunk) { on_deploy_output(ctx, state, chunk); });
  if (!run) co_return fail(run.error());
  // The runaway-menu guard stops the run through the cancel signal; it is reported as what it is.
  if (state.invalid_choices > 6) {
    co_return fail("Kurulum beklenmeyen bir yanıtla karşılaştı ve durduruldu. Lütfen tekrar deneyin.");
  }
  // A cancel ends the installer, but not a switch that has begun: which set the server runs afterwards
  // decides what the job says.
  bool too_late = false;
  if (run->cancelled || !check_cancelled(ctx)) {
    log_line(ctx, "İptal istendi; sunucuda hangi kurulumun çalıştığı denetleniyor…");
    const std::optional<std::string> set_after =
        read_identity(co_await exec_with_timeout(session, settle_command(kind), 180), "QJ_SETTLED");
    if (!set_before || !set_after) {
      co_return fail(
          "İptal edildi, ancak sunucuda hangi kurulumun çalıştığı okunamadı. Durumu yenileyerek denetleyin.");
    }
    if (*set_after == *set_before) co_return fail(std::string(kCancelledMessage));
    log_line(ctx, "İptal isteği geç kaldı: yeni kurulum devreye alınmıştı, geçiş tamamlandı.");
    too_late = true;
  }
  if (run->timed_out) log_line(ctx, "[zaman aşımı]");

  const std::string installer_text = clean_output(run->output);
  set_stage(ctx, "Sonuç toplanıyor", 0.86f);
  auto listed = co_await exec_with_timeout(session, list_command(kind), 60);
  const std::optional<ProxyListBlock> block = parse_proxy_list(listed ? std::string_view(*listed) : std::string_view());
  uint64_t count = block ? block->count : 0;
  if (count == 0) count = parse_proxy_count(installer_text).value_or(0);
  const bool success_mark =
      contains(installer_text, "KURULUM BAŞARILI") || (block && !block->text.empty()) || count != 0;
  const bool error_mark = contains(installer_text, "✗ HATA") || contains(installer_text, "✗  HATA");
  // The window learns the list even from a failed run: whatever the script left is on the server now.
  if (block) {
    JobUpdate update;
    update.list = ListPart{block->text, kind, count};
    update.installed_kind = kind;
    send_job_update(ctx, std::move(update));
  }

  if (too_late) {
    // The installer's output was cut off with the cancel; the status tells whether the new set runs.
    const std::optional<InstallStatus> status = co_await send_fresh_status(ctx, session);
    const Installation* inst = installation_of(status, kind);
    const bool running = inst && inst->running;
    if (auto lost = session_lost(session)) co_return fail(std::move(*lost));
    co_await ssh_disconnect(std::move(session));
    if (!running) {
      co_return fail(
          "İptal isteği geç kaldı: yeni kurulum devreye alındı ama çalışmıyor. Kayıtları ve durumu inceleyin.");
    }
    co_return fmt::format("Kurulum tamamlandı · {} proxy (iptal geç kaldı: yeni kurulum zaten devreye alınıyordu)",
                          count);
  }

  if (error_mark) {
    // The script's own first reason. Whether the set that ran before is still the one in place is read
    // from the server, not assumed: a refusal comes before the switch, a switch that fails puts the old
    // set back, but a first installation that fails to start stays.
    std::string message = sentence(manage_refusal(installer_text).value_or(std::string()));
    const std::optional<std::string> set_after =
        read_identity(co_await exec_with_timeout(session, set_identity_command(kind), 30), "QJ_SETID_DONE");
    const std::optional<InstallStatus> status = co_await send_fresh_status(ctx, session);
    if (set_before && !set_before->empty() && set_after == set_before) {
      const Installation* inst = installation_of(status, kind);
      message += inst && inst->running ? " Çalışan kurulum değiştirilmedi."
                                       : " Mevcut kurulum değiştirilmedi; şu an çalışmıyor.";
    }
    co_return fail(std::move(message));
  }
  if (!success_mark) co_return fail("Kurulum tamamlanmış görünmüyor. Kayıtları inceleyin.");

  std::optional<std::string> warning;
  if (req.selftest && block && !block->text.empty() && plan.auth.kind != ProxyAuth::Whitelist) {
    set_stage(ctx, "Proxy test ediliyor", 0.92f);
    log_line(ctx, "\nProxy çıkış testi yapılıyor…");
    const std::string path = block->path.value_or(fmt::format("{}/proxyler.txt", install_dir(kind)));
    auto st = co_await exec_with_timeout(session, selftest_command(path, plan.socks5, ipv4), 90);
    const std::string out = st ? std::move(*st) : std::string();
    if (contains(out, "QJ_ST_NOCURL")) {
      log_line(ctx,
               "Sunucuda curl bulunmadığı için sunucu tarafı çıkış testi atlandı (paket kurulmaz). Proxyler "
               "sekmesinden bu bilgisayardan test edebilirsiniz.");
    } else if (auto exit_ip = marker_value(out, "QJ_ST_OK")) {
      if (ipv4 || parse_ipv6_text(*exit_ip)) {
        log_line(ctx, fmt::format("Çıkış testi başarılı. Proxy çıkış IP'si: {}", *exit_ip));
      } else {
        warning = fmt::format(
            "Proxyler IPv6 yerine IPv4 ({}) ile internete çıkıyor; sunucunuzun IPv6 bağlantısı çalışmıyor olabilir.",
            *exit_ip);
      }
    } else if (auto code = marker_value(out, "QJ_ST_FAIL")) {
      log_line(ctx, fmt::format("Çıkış testi başarısız (curl kodu {}).", *code));
      warning = ipv4 ? std::string("Proxyler oluşturuldu ancak internete çıkamıyor. Sunucunuzun ağ ve güvenlik "
                                   "duvarı ayarlarını (sağlayıcı paneli dahil) kontrol edin.")
                     : std::string("Proxyler oluşturuldu ancak internete çıkamıyor. Sunucunuzun IPv6 bağlantısını "
                                   "ve girdiğiniz prefix'in bu sunucuya ait olduğunu kontrol edin.");
    }
  }

  co_await send_fresh_status(ctx, session);
  if (auto lost = session_lost(session)) co_return fail(std::move(*lost));
  co_await ssh_disconnect(std::move(session));

  if (warning) {
    co_return fail(fmt::format("{} Kurulum sunucunuzda duruyor; Yönetim sekmesinden silebilirsiniz.", *warning));
  }
  log_line(ctx, fmt::format("\nKurulum tamamlandı.{}", count != 0 ? fmt::format(" Oluşan proxy: {}", count)
                                                                  : std::string()));
  co_return fmt::format("Kurulum tamamlandı · {} proxy", count);
}

}  // namespace qj
