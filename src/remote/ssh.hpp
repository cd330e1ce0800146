#pragma once
// SSH sessions: libssh driven without blocking on a TCP socket of our own, so that a slow or dead server
// never holds a runtime thread. One session per operation: connect_and_log, any number of commands
// (exec.hpp), ssh_disconnect.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "remote/watch.hpp"
#include "store/records.hpp"

namespace qj {

struct JobContext;

// An error of the SSH layer, sorted into the kinds that have Turkish texts of their own.
struct SshError {
  enum class Kind { UnknownServerKey, Timeout, Io, Other };
  Kind kind = Kind::Other;
  std::string text;  // the error's own display text (the I/O error's text for Io)
};

// "Sunucu anahtarı kayıtlı anahtarla uyuşmuyor", "Bağlantı zaman aşımına uğradı", "Ağ hatası: {}" or the
// error's own text.
std::string ssh_error_text(const SshError& error);
// "Özel anahtar okunamadı ({}). OpenSSH, PEM veya PuTTY (.ppk) biçiminde olmalı; şifreliyse parolasını girin."
std::string wrap_key_error(std::string_view decoder_reason);
std::string wrap_ssh_error(const SshError& error);

// "SHA256:" and the unpadded Base64 of the SHA-256 digest of the key's public blob.
std::string host_key_fingerprint(ssh_key key);

// The pinned fingerprint (empty: trust on first use) and the one the server offered.
struct HostKeyCheck {
  std::string expected;
  std::string seen;
};
// Records the offered fingerprint; accepts when nothing is pinned or it equals the pinned text exactly.
bool check_host_key(HostKeyCheck& check, std::string_view fingerprint);

// The host to connect to: Unicode white space trimmed, then every leading "[" and trailing "]" removed.
std::string connection_host(std::string_view host);

// The four-line changed-host-key warning.
std::string host_key_warning(std::string_view stored, std::string_view current);

// The live connection: libssh's session on our socket, with the keep-alive clock. Used by exec.cpp.
class SshHandle {
 public:
  enum class Wake { Ready, Deadline, Cancelled, Dead };

  // `strand` must be a strand: every wait below runs several operations at once and cancels the losers,
  // which asio allows only on one serialised executor.
  explicit SshHandle(asio::any_io_executor strand);
  ~SshHandle();
  SshHandle(const SshHandle&) = delete;
  SshHandle& operator=(const SshHandle&) = delete;

  ssh_session raw() const { return session_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // TCP connection, no-delay, SSH handshake and host-key check (no time limit of its own).
  asio::awaitable<std::expected<void, SshError>> open(std::string host, uint16_t port, std::string user,
                                                      HostKeyCheck& check);
  // Waits until libssh has something to do (data came, or pending output can go), or the deadline passes,
  // or the cancel signal is up, or the keep-alive rule gives the connection up.
  asio::awaitable<Wake> wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                             WatchReceiver* cancel);
  // Lets libssh read and write what it can now, without waiting.
  void pump();
  // Waits (bounded) until libssh has written out everything queued.
  asio::awaitable<void> flush(std::chrono::steady_clock::duration limit);
  // The connection is up and the keep-alive rule has not given it up.
  bool alive() const;
  // Given up: libssh's session is closed and has freed its channels.
  bool given_up() const { return given_up_; }
  // libssh's text for its last error, or why the connection was given up.
  SshError last_error() const;

  void set_authenticated();
  std::optional<asio::ip::address> peer_ip;

 private:
  void give_up();
  // Resets the keep-alive count when libssh has read anything since the last look.
  void note_arrivals();

  asio::any_io_executor ex_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  std::chrono::steady_clock::time_point next_keepalive_;
  int misses_ = 0;
  // What libssh has read from the socket, whoever asked it to read: a keep-alive reply that libssh takes
  // in while sending the next request or while pumping never passes the readiness wait's peek.
  ssh_counter_struct received_{};
  uint64_t received_seen_ = 0;
  bool authenticated_ = false;
  bool given_up_ = false;
  int eof_seen_ = 0;
};

// The keep-alive interval is 15 seconds; tests shorten it to see the rule work in seconds, not minutes.
void set_keepalive_interval_for_tests(std::chrono::milliseconds interval);

// The open session of one operation.
struct SshSession {
  std::string host_key_seen;  // fingerprint the server offered in this handshake; "" when none was recorded
  std::unique_ptr<SshHandle> handle;
  std::optional<asio::ip::address> peer_ip;
};

using SshResult = std::expected<SshSession, std::string>;

// Connects (20 s for TCP and handshake together), checks or learns the host key, logs in. The session
// does its work on a strand of its own, whatever executor the caller runs on.
asio::awaitable<SshResult> ssh_connect(ConnectParams params);

// What every operation calls: logs the target, connects, and reports a host key learned on first use.
asio::awaitable<SshResult> connect_and_log(JobContext ctx, ConnectParams params);

// Sends the disconnect message (errors ignored) and drops the session.
asio::awaitable<void> ssh_disconnect(SshSession session);

}  // namespace qj
