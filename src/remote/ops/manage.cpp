// Management: one change to an installed set, made by running the set's own script again and answering its
// menu on standard input. The answers are fixed per request, so a menu that no longer matches them would
// wander; the refused-answer guard stops such a run, and the script itself ends at a choice it does not
// have. A change the script refuses fails with the script's reason; otherwise the list and status are read
// back afterwards, since they are what the change is judged by.
//
// Closing the channel ends nothing on the server, so a cancel while the menu runs is settled there: the
// script is ended unless its change has begun, a change that has begun runs to its end (a set changed
// half-way is worse than either), and the job then says what the set holds, judged by a fingerprint of
// its settings and lists taken before the run: the same set is "İptal edildi"; a changed one is the
// change's normal result, saying that the cancel came too late; a change cut off half-way, or a set that
// could not be read, is a failure that says so, with the list and status the server holds sent all the
// same.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ops/status.hpp"
#include "remote/payload.hpp"
#include "remote/server_shell.hpp"
#include "remote/spec.hpp"
#include "remote/ssh.hpp"
#include "remote/text.hpp"

namespace qj {

namespace {

// The set's file outside its folder that a change may rewrite as well.
std::string_view outside_file(AddressKind kind) { return kind == AddressKind::Ipv6 ? "/root/ip.list" : ""; }

std::string state_command(AddressKind kind) {
  return shell_command(server_shell::manage_state, {install_dir(kind), outside_file(kind)});
}

std::string settle_command(AddressKind kind) {
  return shell_command(server_shell::manage_settle, {install_dir(kind), outside_file(kind)});
}

// The fingerprint a command printed, or nothing when it did not finish.
std::optional<std::string> fingerprint(const std::expected<std::string, std::string>& out, std::string_view done) {
  if (!out || out->find(done) == std::string::npos) return std::nullopt;
  return marker_value(*out, "QJ_MG_SUM");
}

// The set's list (when it has one) and the server's status, to the window; whether the list went.
asio::awaitable<bool> send_list_and_status(const JobContext& ctx, SshSession& session, AddressKind kind) {
  auto listed = co_await exec_with_timeout(session, list_after_action_command(kind), 60);
  std::optional<ProxyListBlock> block = listed ? parse_proxy_list(*listed) : std::nullopt;
  if (block) {
    JobUpdate update;
    update.list = ListPart{std::move(block->text), kind, block->count};
    send_job_update(ctx, std::move(update));
  }
  co_await send_fresh_status(ctx, session);
  co_return block.has_value();
}

}  // namespace

asio::awaitable<OpResult> op_manage(JobContext ctx, ManageOpRequest req) {
  const ManageRequest& request = req.request;
  // A typed text with a line break would split into several answers and drive other menu entries.
  if (auto ok = check_manage_request(request); !ok) co_return std::unexpected(ok.error());
  // A value the set's menu would refuse, or one that would make a proxy nobody reaches, never goes out.
  if (auto ok = check_manage_for_set(request, req.kind); !ok) co_return std::unexpected(ok.error());
  auto script = embedded_script(req.kind == AddressKind::Ipv4);
  if (!script) co_return std::unexpected(script.error());

  set_stage(ctx, "Bağlanılıyor", 0.15f);
  SshResult connected = co_await connect_and_log(ctx, req.conn);
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);

  // The menu entry toggles the log, so asking for the state it already has would flip it the wrong way.
  if (request.kind == ManageKind::SetLog) {
    auto state = co_await exec_with_timeout(session, log_state_command(req.kind), 30);
    if (!state) co_return std::unexpected(state.error());
    const bool on = marker_value(*state, "QJ_LOG_STATE") == std::optional<std::string>("on");
    if (on == request.log_on) {
      const std::string_view word = on ? "açık" : "kapalı";
      log_line(ctx, fmt::format("Log kaydı zaten {}.", word));
      co_await ssh_disconnect(std::move(session));
      co_return fmt::format("Log kaydı {}", word);
    }
  }

  // What the set holds before the run, for a cancel to be judged by.
  const std::optional<std::string> before =
      fingerprint(co_await exec_with_timeout(session, state_command(req.kind), 30), "QJ_MG_DONE");

  set_stage(ctx, "Sunucuda uygulanıyor", 0.3f);
  ScriptOutputState out_state;
  auto run = co_await ssh_exec_stream(
      session, run_script_command(*script, 300, session.peer_ip), manage_answers(request), 330, ctx.cancel,
      [&ctx, &out_state](std::string_view chunk) { on_manage_output(ctx, out_state, chunk); });
  if (!run) co_return std::unexpected(run.error());
  if (out_state.invalid_choices > 6) {
    co_return std::unexpected(std::string(
        "İşlem beklenmeyen bir yanıtla karşılaştı ve durduruldu. Kurulumun bu işlemi desteklediğinden emin olun."));
  }
  bool too_late = false;
  if (run->cancelled || !check_cancelled(ctx)) {
    log_line(ctx, "İptal istendi; değişikliğin sunucuda uygulanıp uygulanmadığı denetleniyor…");
    auto settled = co_await exec_with_timeout(session, settle_command(req.kind), 330);
    if (!settled) {
      if (auto lost = session_lost(session)) co_return std::unexpected(std::move(*lost));
    }
    const std::optional<std::string> after = fingerprint(settled, "QJ_MG_SETTLED");
    const bool cut = settled && settled->find("QJ_MG_CUT") != std::string::npos;
    if (before && after && !cut && *after == *before) co_return std::unexpected(std::string(kCancelledMessage));
    if (!before || !after || cut) {
      const bool listed = co_await send_list_and_status(ctx, session, req.kind);
      if (auto lost = session_lost(session)) co_return std::unexpected(std::move(*lost));
      co_await ssh_disconnect(std::move(session));
      co_return std::unexpected(
          std::string(cut ? "İptal isteği değişikliği yarıda kesti; değişiklik sunucuda kısmen uygulanmış olabilir."
                          : "İptal edildi, ancak değişikliğin sunucuda uygulanıp uygulanmadığı okunamadı.") +
          (listed ? " Sunucudaki güncel liste ve durum alındı; ayarları denetleyin."
                  : " Durumu yenileyerek denetleyin."));
    }
    log_line(ctx, "İptal isteği geç kaldı: değişiklik sunucuda uygulanmıştı.");
    too_late = true;
  }
  // The script checks every value against the set it finds and refuses what does not fit (a port below
  // 1025, more deletions than proxies, an entry this kind of set does not have). A refused change is a
  // failure in its own words, not a list read back as if it had been made. (A change that went through
  // despite a cancel was not refused: its output was only cut off.)
  if (std::optional<std::string> refused = manage_refusal(run->output); refused && !too_late) {
    co_return std::unexpected(std::move(*refused));
  }

  set_stage(ctx, "Proxy listesi alınıyor", 0.85f);
  auto listed = co_await exec_with_timeout(session, list_after_action_command(req.kind), 60);
  if (!listed) co_return std::unexpected(listed.error());
  std::optional<ProxyListBlock> block = parse_proxy_list(*listed);
  if (!block) {
    co_return std::unexpected(
        std::string("İşlem uygulanamadı veya proxy listesi oluşmadı. Lütfen tekrar deneyin."));
  }
  const uint64_t count = block->count;
  JobUpdate list_update;
  list_update.list = ListPart{std::move(block->text), req.kind, count};
  send_job_update(ctx, std::move(list_update));

  co_await send_fresh_status(ctx, session);

  if (auto lost = session_lost(session)) co_return std::unexpected(std::move(*lost));
  co_await ssh_disconnect(std::move(session));
  if (too_late) {
    co_return fmt::format("{} · {} proxy (iptal geç kaldı: değişiklik zaten uygulanıyordu)",
                          manage_request_label(request), count);
  }
  co_return fmt::format("{} · {} proxy", manage_request_label(request), count);
}

}  // namespace qj
