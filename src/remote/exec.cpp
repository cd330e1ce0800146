/*
 * Runs one remote command per libssh session channel, on the session handle's executor. The
 * callbacks only record output, exit status and close into a ChannelState. exec_on_strand opens
 * the channel, sends the command and its input, then pumps the session and drains the recorded
 * chunks. It stops when the channel closes, the deadline passes, the cancel signal fires or the
 * session dies. exec_with_timeout wraps it and turns a timeout into an error.
 */
#include "remote/exec.hpp"

#include <libssh/callbacks.h>

#include <chrono>
#include <deque>

#include "remote/job.hpp"
#include "text/utf8.hpp"

namespace qj {
namespace {

using std::chrono::steady_clock;

struct ChannelState {
  std::deque<std::string> chunks;
  std::optional<uint32_t> exit_status;
  bool closed = false;
};

// The ignored int is libssh's stderr flag, so both streams land in one queue in arrival order;
// returning len tells libssh every byte was taken.
int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  static_cast<ChannelState*>(user)->chunks.emplace_back(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelState*>(user)->exit_status = static_cast<uint32_t>(status);
}
void on_close(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->closed = true; }

// Owns the channel; unhooks our callbacks before libssh may still see packets for it.
struct Channel {
  SshHandle& h;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  // Set only once the callbacks are installed, so the destructor removes only what was added.
  bool hooked = false;
  ~Channel() {
    // A session given up has been closed by libssh together with all its channels.
    if (ch == nullptr || h.given_up()) return;
    if (hooked) ssh_remove_channel_callbacks(ch, &callbacks);
    ssh_channel_free(ch);
  }
};

std::string with_text(std::string_view prefix, const SshError& e) { return std::string(prefix) + ssh_error_text(e); }

}  // namespace

std::string lost_session_text(std::string_view reason) { return "Bağlantı koptu: " + std::string(reason); }

std::optional<std::string> session_lost(const SshSession& session) {
  if (session.handle == nullptr || session.handle->alive()) return std::nullopt;
  return lost_session_text(ssh_error_text(session.handle->last_error()));
}

void cap_exec_output(std::string& output) {
  if (output.size() <= kExecOutputCap) return;
  // Example: a 4,000,001-byte output has its first 2,000,001 bytes erased, moved to a character
  // boundary by next_char_boundary, keeping about the last 2,000,000.
  output.erase(0, next_char_boundary(output, output.size() - kExecOutputKeep));
}

namespace {

asio::awaitable<std::expected<ExecOutput, std::string>> exec_on_strand(SshHandle& h, std::string command,
                                                                       std::string input, uint32_t limit_secs,
                                                                       std::optional<WatchReceiver> cancel,
                                                                       TextHook hook) {
  ssh_session s = h.raw();
  ChannelState state;
  // Declared after state, so it is destroyed first and the callbacks are unhooked before the state
  // they point at goes away.
  Channel channel{h};
  auto lost = [&h] { return std::unexpected(lost_session_text(ssh_error_text(h.last_error()))); };

  // A session that ended under an earlier command carries no other: say why, not which step failed first.
  if (!h.alive()) co_return lost();
  channel.ch = ssh_channel_new(s);
  if (channel.ch == nullptr) co_return std::unexpected(with_text("Oturum kanalı açılamadı: ", h.last_error()));
  // Any answer other than SSH_OK or SSH_ERROR means not yet: wait for session activity, with no
  // deadline or cancel, and retry.
  while (true) {
    int rc = ssh_channel_open_session(channel.ch);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR || co_await h.wait(std::nullopt, nullptr) == SshHandle::Wake::Dead) {
      if (!h.alive()) co_return lost();
      co_return std::unexpected(with_text("Oturum kanalı açılamadı: ", h.last_error()));
    }
  }
  ssh_callbacks_init(&channel.callbacks);
  channel.callbacks.userdata = &state;
  channel.callbacks.channel_data_function = on_data;
  channel.callbacks.channel_exit_status_function = on_exit_status;
  channel.callbacks.channel_close_function = on_close;
  // Hooked before the exec request is sent, so no output or close from the command can arrive
  // unseen.
  ssh_set_channel_callbacks(channel.ch, &channel.callbacks);
  channel.hooked = true;

  // The reply to the exec request is not awaited: it comes in later like any other channel message.
  if (ssh_channel_request_exec(channel.ch, command.c_str()) == SSH_ERROR) {
    co_return std::unexpected(with_text("Komut gönderilemedi: ", h.last_error()));
  }

  std::size_t sent = 0;
  while (sent < input.size()) {
    // At most 1 MiB per call, which also keeps the length within uint32_t; 0 means the channel
    // window is full.
    int n = ssh_channel_write(channel.ch, input.data() + sent, static_cast<uint32_t>(std::min<std::size_t>(input.size() - sent, 1u << 20)));
    // Checked first, so a write that failed because the session died reports the lost session
    // rather than an input error.
    if (!h.alive()) co_return lost();
    if (n == SSH_ERROR || state.closed) {
      co_return std::unexpected(with_text("Girdi gönderilemedi: ", h.last_error()));
    }
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // The window is full: wait for the server to make room.
    if (co_await h.wait(std::nullopt, nullptr) == SshHandle::Wake::Dead) {
      if (!h.alive()) co_return lost();
      co_return std::unexpected(with_text("Girdi gönderilemedi: ", h.last_error()));
    }
    h.pump();
  }
  ssh_channel_send_eof(channel.ch);  // a failure here shows up as the server never finishing
  co_await h.flush(std::chrono::hours(24));  // bounded by the keep-alive rule, not by the command's limit

  ExecOutput out;
  std::string carry;
  auto deadline = steady_clock::now() + std::chrono::seconds(limit_secs);
  WatchReceiver* signal = cancel ? &*cancel : nullptr;
  // Asks the server to close and gives the close message up to 5 s to go out; the loop then ends
  // without waiting for the server's reply.
  auto close_channel = [&]() -> asio::awaitable<void> {
    ssh_channel_close(channel.ch);
    co_await h.flush(std::chrono::seconds(5));
  };

  while (true) {
    h.pump();
    while (!state.chunks.empty()) {
      std::string chunk = std::move(state.chunks.front());
      state.chunks.pop_front();
      std::string piece = decode_utf8_chunk(carry, chunk);
      if (hook) hook(piece);
      out.output.append(piece);
      cap_exec_output(out.output);
    }
    if (state.exit_status) out.exit_status = state.exit_status;
    if (state.closed || ssh_channel_is_closed(channel.ch) || !h.alive()) break;
    auto woke = co_await h.wait(deadline, signal);
    if (woke == SshHandle::Wake::Deadline) {
      out.timed_out = true;
      co_await close_channel();
      break;
    }
    if (woke == SshHandle::Wake::Cancelled) {
      out.cancelled = true;
      co_await close_channel();
      break;
    }
    // A dead session ends the loop; the check below turns it into the lost-session error unless
    // the channel had closed.
    if (woke == SshHandle::Wake::Dead) break;
  }
  // A channel the server closed is a finished command, with or without an exit status; a session that
  // ended under it is not.
  if (!out.timed_out && !out.cancelled && !state.closed && !h.alive()) co_return lost();
  // Bytes still held as an unfinished character are appended lossily rather than dropped.
  if (!carry.empty()) out.output.append(utf8_lossy(carry));
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<ExecOutput, std::string>> ssh_exec_stream(SshSession& session, std::string command,
                                                                        std::string input, uint32_t limit_secs,
                                                                        std::optional<WatchReceiver> cancel,
                                                                        TextHook hook) {
  SshHandle& h = *session.handle;
  // Runs the exchange on the handle's executor so the libssh calls happen there; session.handle
  // must not be null.
  co_return co_await asio::co_spawn(
      h.executor(), exec_on_strand(h, std::move(command), std::move(input), limit_secs, std::move(cancel), std::move(hook)),
      asio::use_awaitable);
}

asio::awaitable<std::expected<std::string, std::string>> exec_with_timeout(SshSession& session, std::string command,
                                                                           uint32_t limit_secs) {
  auto result = co_await ssh_exec_stream(session, std::move(command), {}, limit_secs, std::nullopt, {});
  if (!result) co_return std::unexpected(result.error());
  // The exit status is not checked here, and without a cancel signal the result is never
  // cancelled.
  if (result->timed_out)
    co_return std::unexpected("Komut zaman aşımına uğradı (" + std::to_string(limit_secs) + " sn)");
  co_return std::move(result->output);
}

}  // namespace qj
