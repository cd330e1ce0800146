// Management: one change to an installed set, made by running the set's own script again and answering its
// menu on standard input. The answers are fixed per request, so a menu that no longer matches them would
// wander; the refused-answer guard stops such a run, and the script itself ends at a choice it does not
// have. A change the script refuses fails with the script's reason; otherwise the list and status are read
// back afterwards, since they are what the change is judged by.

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
#include "remote/spec.hpp"
#include "remote/ssh.hpp"
#include "remote/text.hpp"

namespace qj {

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
  if (auto c = check_cancelled(ctx); !c) co_return std::unexpected(c.error());
  // The script checks every value against the set it finds and refuses what does not fit (a port below
  // 1025, more deletions than proxies, an entry this kind of set does not have). A refused change is a
  // failure in its own words, not a list read back as if it had been made.
  if (std::optional<std::string> refused = manage_refusal(run->output)) co_return std::unexpected(std::move(*refused));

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

  co_await ssh_disconnect(std::move(session));
  co_return fmt::format("{} · {} proxy", manage_request_label(request), count);
}

}  // namespace qj
