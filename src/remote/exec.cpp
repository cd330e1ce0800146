#include "remote/exec.hpp"

#include <libssh/callbacks.h>

#include <chrono>
#include <deque>

#include "remote/job.hpp"

namespace qj {
namespace {

using std::chrono::steady_clock;

// Validation result at `pos`: 0 = a whole valid character of `len` bytes; otherwise the fault: an invalid
// sequence of `len` bytes, or (incomplete) a valid beginning cut off by the end of the input.
struct Utf8Step {
  bool valid = false;
  bool incomplete = false;
  std::size_t len = 1;
};

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) return {true, false, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {false, false, 1};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (pos + k >= s.size()) return {false, true, k};
    unsigned char d = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return {false, false, k};
  }
  return {true, false, need};
}

struct ChannelState {
  std::deque<std::string> chunks;
  std::optional<uint32_t> exit_status;
  bool closed = false;
};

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

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step st = utf8_step(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += st.len;
  }
  return out;
}

std::string decode_utf8_chunk(std::string& carry, std::string_view chunk) {
  carry.append(chunk);
  std::size_t take = carry.size();
  for (std::size_t i = 0; i < carry.size();) {
    Utf8Step st = utf8_step(carry, i);
    if (st.valid) {
      i += st.len;
      continue;
    }
    // The first fault decides: an incomplete tail waits for the next chunk, an invalid sequence means the
    // whole buffer is decoded now.
    if (st.incomplete) take = i;
    break;
  }
  std::string out = decode_utf8_lossy(std::string_view(carry).substr(0, take));
  carry.erase(0, take);
  return out;
}

void cap_exec_output(std::string& output) {
  if (output.size() <= kExecOutputCap) return;
  output.erase(0, next_char_boundary(output, output.size() - kExecOutputKeep));
}

namespace {

asio::awaitable<std::expected<ExecOutput, std::string>> exec_on_strand(SshHandle& h, std::string command,
                                                                       std::string input, uint32_t limit_secs,
                                                                       std::optional<WatchReceiver> cancel,
                                                                       TextHook hook) {
  ssh_session s = h.raw();
  ChannelState state;
  Channel channel{h};

  channel.ch = ssh_channel_new(s);
  if (channel.ch == nullptr) co_return std::unexpected(with_text("Oturum kanalı açılamadı: ", h.last_error()));
  while (true) {
    int rc = ssh_channel_open_session(channel.ch);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR || co_await h.wait(std::nullopt, nullptr) == SshHandle::Wake::Dead) {
      co_return std::unexpected(with_text("Oturum kanalı açılamadı: ", h.last_error()));
    }
  }
  ssh_callbacks_init(&channel.callbacks);
  channel.callbacks.userdata = &state;
  channel.callbacks.channel_data_function = on_data;
  channel.callbacks.channel_exit_status_function = on_exit_status;
  channel.callbacks.channel_close_function = on_close;
  ssh_set_channel_callbacks(channel.ch, &channel.callbacks);
  channel.hooked = true;

  // The reply to the exec request is not awaited: it comes in later like any other channel message.
  if (ssh_channel_request_exec(channel.ch, command.c_str()) == SSH_ERROR) {
    co_return std::unexpected(with_text("Komut gönderilemedi: ", h.last_error()));
  }

  std::size_t sent = 0;
  while (sent < input.size()) {
    int n = ssh_channel_write(channel.ch, input.data() + sent, static_cast<uint32_t>(std::min<std::size_t>(input.size() - sent, 1u << 20)));
    if (n == SSH_ERROR || !h.alive() || state.closed) {
      co_return std::unexpected(with_text("Girdi gönderilemedi: ", h.last_error()));
    }
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // The window is full: wait for the server to make room.
    if (co_await h.wait(std::nullopt, nullptr) == SshHandle::Wake::Dead) {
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
    if (woke == SshHandle::Wake::Dead) break;
  }
  if (!carry.empty()) out.output.append(decode_utf8_lossy(carry));
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<ExecOutput, std::string>> ssh_exec_stream(SshSession& session, std::string command,
                                                                        std::string input, uint32_t limit_secs,
                                                                        std::optional<WatchReceiver> cancel,
                                                                        TextHook hook) {
  SshHandle& h = *session.handle;
  co_return co_await asio::co_spawn(
      h.executor(), exec_on_strand(h, std::move(command), std::move(input), limit_secs, std::move(cancel), std::move(hook)),
      asio::use_awaitable);
}

asio::awaitable<std::expected<std::string, std::string>> exec_with_timeout(SshSession& session, std::string command,
                                                                           uint32_t limit_secs) {
  auto result = co_await ssh_exec_stream(session, std::move(command), {}, limit_secs, std::nullopt, {});
  if (!result) co_return std::unexpected(result.error());
  if (result->timed_out) co_return std::unexpected("Komut zaman aşımına uğradı (" + std::to_string(limit_secs) + " sn)");
  co_return std::move(result->output);
}

}  // namespace qj
