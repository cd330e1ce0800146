// One shell command typed by the user, its output streamed into the job log as it comes. No terminal and
// no input: interactive programs see end of input at once and end.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/exec.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ssh.hpp"
#include "remote/text.hpp"

namespace qj {

namespace {

// sshd starts each command's shell in a session of its own, so the shell's id names the process group of
// everything the command runs; it travels in their environment (QJ_CMD_GROUP) for the stop below.
std::string command_line(std::string_view command) {
  return fmt::format("export TERM=dumb LANG=C.UTF-8 QJ_CMD_GROUP=$$; {}", command);
}

// Closing a channel ends nothing on the server: without a terminal, sshd leaves the command running. So a
// cancel or the time limit ends the command's process group from a second channel of the same connection.
// Every channel of one connection carries the same SSH_CONNECTION, which finds our command's processes and
// through them its group, and nothing of another connection's. TERM first; a short KILL round in the
// background catches what ignores it, so the job does not wait for it.
constexpr std::string_view kStopCommandScript =
    R"([ -n "$SSH_CONNECTION" ] || exit 0; )"
    R"(l=$(grep -lzxF "SSH_CONNECTION=$SSH_CONNECTION" /proc/[0-9]*/environ 2>/dev/null); [ -n "$l" ] || exit 0; )"
    R"(g=$(grep -zh '^QJ_CMD_GROUP=[0-9][0-9]*$' $l 2>/dev/null | tr '\000' '\n' | cut -d= -f2 | sort -u); )"
    R"(for n in $g; do [ "$n" -gt 1 ] && [ "$n" != "$$" ] && kill -TERM -- "-$n" 2>/dev/null; done; )"
    R"(if [ -n "$g" ]; then ( sleep 2; for n in $g; do [ "$n" -gt 1 ] && kill -KILL -- "-$n" 2>/dev/null; done ) )"
    R"(</dev/null >/dev/null 2>&1 & fi; exit 0)";

}  // namespace

asio::awaitable<OpResult> op_run_command(JobContext ctx, CommandRequest req) {
  set_stage(ctx, "Bağlanılıyor", 0.2f);
  SshResult connected = co_await connect_and_log(ctx, std::move(req.conn));
  if (!connected) co_return std::unexpected(connected.error());
  SshSession session = std::move(*connected);

  set_stage(ctx, "Komut çalışıyor", 0.5f);
  log_line(ctx, fmt::format("$ {}", req.command));

  // Only escape sequences are taken out; the user sees everything else the command printed, markers too.
  // An escape sequence still unfinished when the command ends stays in the carry and is dropped with it.
  std::string carry;
  TextHook hook = [&ctx, &carry](std::string_view text) { append_log(ctx, strip_ansi(carry, text)); };
  auto run =
      co_await ssh_exec_stream(session, command_line(req.command), {}, req.limit_secs, ctx.cancel, std::move(hook));
  if (!run) co_return std::unexpected(run.error());

  // A run cut short by the user or by the limit: the command itself goes too. What the stop cannot reach
  // (a connection already lost) the job cannot mend; its result stays the same.
  if (run->cancelled || run->timed_out) co_await exec_with_timeout(session, std::string(kStopCommandScript), 15);

  if (ctx.cancel.value()) co_return std::unexpected(std::string(kCancelledMessage));
  co_await ssh_disconnect(std::move(session));
  if (run->timed_out) co_return std::unexpected(std::string("Komut 10 dakikada bitmedi"));
  // "?" is for a server that closed the channel without a status, not for a session given up here.
  if (!run->lost.empty()) co_return std::unexpected(lost_session_text(run->lost));
  co_return fmt::format("Çıkış kodu: {}", run->exit_status ? std::to_string(*run->exit_status) : std::string("?"));
}

}  // namespace qj
