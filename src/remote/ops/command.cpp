// One shell command typed by the user, its output streamed into the job log as it comes. No terminal and
// no input: interactive programs see end of input at once and end.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/exec.hpp"
#include "remote/ops/ops.hpp"
#include "remote/server_shell.hpp"
#include "remote/ssh.hpp"
#include "remote/text.hpp"

namespace qj {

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
  // The command is shell text already: it follows the packed preamble as typed, not as a quoted argument.
  auto run = co_await ssh_exec_stream(session, fmt::format("{}\n{}", server_shell::terminal, req.command), {},
                                      req.limit_secs, ctx.cancel, std::move(hook));
  if (!run) co_return std::unexpected(run.error());

  // A run cut short by the user or by the limit: the command itself goes too. What the stop cannot reach
  // (a connection already lost) the job cannot mend; its result stays the same.
  if (run->cancelled || run->timed_out) {
    co_await exec_with_timeout(session, std::string(server_shell::terminal_stop), 15);
  }

  if (ctx.cancel.value()) co_return std::unexpected(std::string(kCancelledMessage));
  co_await ssh_disconnect(std::move(session));
  if (run->timed_out) co_return std::unexpected(std::string("Komut 10 dakikada bitmedi"));
  // "?" is for a server that closed the channel without a status; a session given up under the command
  // has already failed the run above.
  co_return fmt::format("Çıkış kodu: {}", run->exit_status ? std::to_string(*run->exit_status) : std::string("?"));
}

}  // namespace qj
