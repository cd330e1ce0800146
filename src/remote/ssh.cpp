#include "remote/ssh.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <libssh/server.h>  // ssh_send_keepalive lives here, usable by clients too

#include <atomic>
#include <memory>

#include "platform/socket.hpp"
#include "platform/lookup.hpp"
#include "remote/job.hpp"
#include "remote/keys.hpp"
#include "text/base64.hpp"
#include "text/space.hpp"

namespace qj {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(20);
std::atomic<std::chrono::milliseconds::rep> keepalive_ms{15'000};
steady_clock::duration keepalive_interval() { return std::chrono::milliseconds(keepalive_ms.load()); }
constexpr int kKeepAliveMax = 4;
// Waits for writability are edge-triggered underneath; re-check this often while output is queued.
constexpr auto kWriteRecheck = std::chrono::milliseconds(50);

// 0 on Windows, where the overlapped peek waits for data whatever the socket's mode.
const int kPeekNoWait = platform::peek_no_wait_flag();
const char* const kNoKnownHosts = platform::null_device();

constexpr std::string_view kLoginRefused = "Sunucuya giriş yapılamadı: kullanıcı adı veya şifre/anahtar hatalı.";

void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string unpadded_base64(const unsigned char* data, std::size_t len) {
  std::string out = base64_encode(std::string_view(reinterpret_cast<const char*>(data), len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

asio::awaitable<void> forever(asio::any_io_executor ex) {
  asio::steady_timer t(ex, steady_clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// RSA keys sign with rsa-sha2-512 or rsa-sha2-256 when the server announces them (server-sig-algs); a
// server that announces neither gets ssh-rsa, which libssh 0.10 leaves out of the key types it accepts
// unless it is listed. Our list is libssh's own default with ssh-rsa added after the SHA-2 variants.
constexpr const char* kAcceptedKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,"
    "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

}  // namespace

void set_keepalive_interval_for_tests(std::chrono::milliseconds interval) { keepalive_ms = interval.count(); }

std::string ssh_error_text(const SshError& error) {
  switch (error.kind) {
    case SshError::Kind::UnknownServerKey:
      return "Sunucu anahtarı kayıtlı anahtarla uyuşmuyor";
    case SshError::Kind::Timeout:
      return "Bağlantı zaman aşımına uğradı";
    case SshError::Kind::Io:
      return "Ağ hatası: " + error.text;
    case SshError::Kind::Other:
      break;
  }
  return error.text;
}

std::string wrap_key_error(std::string_view decoder_reason) {
  return "Özel anahtar okunamadı (" + std::string(decoder_reason) +
         "). OpenSSH, PEM veya PuTTY (.ppk) biçiminde olmalı; şifreliyse parolasını girin.";
}

std::string wrap_ssh_error(const SshError& error) { return ssh_error_text(error); }

std::string host_key_fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0 || hash == nullptr) return {};
  std::string fp = "SHA256:" + unpadded_base64(hash, len);
  ssh_clean_pubkey_hash(&hash);
  return fp;
}

bool check_host_key(HostKeyCheck& check, std::string_view fingerprint) {
  check.seen = std::string(fingerprint);
  return check.expected.empty() || check.expected == fingerprint;
}

std::string connection_host(std::string_view host) {
  std::string_view h = trim_unicode(host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  return std::string(h);
}

std::string host_key_warning(std::string_view stored, std::string_view current) {
  return "GÜVENLİK UYARISI: Sunucunun kimlik anahtarı değişmiş.\nKayıtlı: " + std::string(stored) +
         "\nŞimdiki: " + std::string(current) +
         "\nSunucuyu yeniden kurduysanız sunucu ayarlarından \"Kayıtlı anahtarı sıfırla\"yı kullanın; aksi halde "
         "bağlantıya güvenmeyin.";
}

// ---- SshHandle ----

SshHandle::SshHandle(asio::any_io_executor ex) : ex_(ex), socket_(ex), timer_(ex) { init_libssh_once(); }

SshHandle::~SshHandle() {
  if (event_ != nullptr) {
    if (!given_up_) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr) ssh_free(session_);  // closes libssh's own copy of the socket only
}

asio::awaitable<std::expected<void, SshError>> SshHandle::open(std::string host, uint16_t port, std::string user,
                                                               HostKeyCheck& check) {
  asio::error_code ec;
  auto endpoints = co_await platform::lookup(host, port);
  if (!endpoints) co_return std::unexpected(SshError{SshError::Kind::Io, endpoints.error().message()});
  co_await asio::async_connect(socket_, *endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(SshError{SshError::Kind::Io, ec.message()});

  asio::error_code ignored;
  auto remote = socket_.remote_endpoint(ignored);
  if (!ignored) peer_ip = remote.address();
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);

  session_ = ssh_new();
  if (session_ == nullptr) co_return std::unexpected(SshError{SshError::Kind::Other, "libssh oturumu oluşturulamadı"});
  // libssh gets its own descriptor of the same connection: it closes what it was given, asio closes ours.
  auto duplicate = platform::duplicate_socket(socket_.native_handle());
  if (!duplicate) co_return std::unexpected(SshError{SshError::Kind::Io, duplicate.error()});
  socket_t fd = static_cast<socket_t>(*duplicate);
  int off = 0;
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &off);  // the user's ssh_config must not change us
  ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
  unsigned int port_option = port;
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port_option);
  ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kAcceptedKeyTypes);
  // Host keys are pinned by the program, not by known_hosts files.
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, kNoKnownHosts);
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoKnownHosts);
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
  ssh_set_counters(session_, &received_, nullptr);
  ssh_set_blocking(session_, 0);
  next_keepalive_ = steady_clock::now() + keepalive_interval();

  while (true) {
    int rc = ::ssh_connect(session_);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) co_return std::unexpected(last_error());
    if (co_await wait(std::nullopt, nullptr) == Wake::Dead) co_return std::unexpected(last_error());
  }

  // libssh has no host-key callback: the key is checked here, right after the key exchange and before
  // anything of the login is sent, and a mismatch ends the connection like a rejecting callback would.
  ssh_key key = nullptr;
  std::string fp;
  if (ssh_get_server_publickey(session_, &key) == SSH_OK && key != nullptr) {
    fp = host_key_fingerprint(key);
    ssh_key_free(key);
  }
  if (!check_host_key(check, fp)) co_return std::unexpected(SshError{SshError::Kind::UnknownServerKey, {}});
  co_return std::expected<void, SshError>{};
}

asio::awaitable<SshHandle::Wake> SshHandle::wait(std::optional<steady_clock::time_point> deadline,
                                                 WatchReceiver* cancel) {
  while (true) {
    if (given_up_) co_return Wake::Dead;
    // A closed connection keeps reporting "readable": let libssh see it once, then give up.
    if (eof_seen_ > 1) {
      give_up();
      co_return Wake::Dead;
    }
    if (cancel != nullptr && cancel->value()) co_return Wake::Cancelled;
    note_arrivals();
    auto now = steady_clock::now();
    if (deadline && now >= *deadline) co_return Wake::Deadline;
    if (now >= next_keepalive_) {
      if (++misses_ > kKeepAliveMax) {
        give_up();
        co_return Wake::Dead;
      }
      if (authenticated_) {
        // libssh keeps one keep-alive request open at a time: a call made after the reply came only
        // collects that reply and sends nothing. The second call then sends this interval's request (and
        // merely looks again while an earlier request is still unanswered).
        ssh_send_keepalive(session_);
        ssh_send_keepalive(session_);
        // libssh may only queue the request until its next poll of the socket: poll now, or the request
        // would wait for the next interval.
        pump();
      }
      next_keepalive_ = now + keepalive_interval();
      continue;
    }
    bool want_write = session_ != nullptr && !given_up_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
    auto wake_at = next_keepalive_;
    if (deadline) wake_at = std::min(wake_at, *deadline);
    if (want_write) wake_at = std::min(wake_at, now + kWriteRecheck);
    timer_.expires_at(wake_at);

    asio::error_code peek_ec;
    char byte = 0;
    // libssh switches the (shared) descriptor back to blocking mode after connecting, so the peek must not
    // rely on the descriptor's mode.
    auto readable = socket_.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek | kPeekNoWait,
                                          asio::redirect_error(asio::use_awaitable, peek_ec));
    auto writable = [&]() -> asio::awaitable<void> {
      if (!want_write) co_await forever(ex_);
      co_await socket_.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
    };
    auto raised = [&]() -> asio::awaitable<void> {
      if (cancel == nullptr) co_await forever(ex_);
      co_await cancel->raised();
    };
    auto woke = co_await (std::move(readable) || writable() || timer_.async_wait(asio::use_awaitable) || raised());
    switch (woke.index()) {
      case 0:
        if (peek_ec) {
          ++eof_seen_;
        } else {
          misses_ = 0;  // the server is alive: data came
          next_keepalive_ = steady_clock::now() + keepalive_interval();
        }
        co_return Wake::Ready;
      case 1:
        co_return Wake::Ready;
      case 2:
        if (want_write) co_return Wake::Ready;
        continue;  // keep-alive or deadline: handled at the top
      default:
        continue;  // the cancel signal: handled at the top
    }
  }
}

void SshHandle::note_arrivals() {
  if (received_.in_bytes == received_seen_) return;
  received_seen_ = received_.in_bytes;
  misses_ = 0;
  next_keepalive_ = steady_clock::now() + keepalive_interval();
}

void SshHandle::give_up() {
  given_up_ = true;
  // Mark libssh's session as ended too, or its own cleanup (closing channels) would wait on a server that
  // no longer answers.
  if (session_ != nullptr) ssh_silent_disconnect(session_);
}

void SshHandle::pump() {
  if (session_ == nullptr || given_up_) return;
  if (event_ == nullptr) {
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) return;
  }
  ssh_event_dopoll(event_, 0);
}

asio::awaitable<void> SshHandle::flush(steady_clock::duration limit) {
  auto until = steady_clock::now() + limit;
  pump();  // a packet queued by the last call may not count as pending until libssh has polled once
  while (alive() && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) {
    if (co_await wait(until, nullptr) != Wake::Ready) break;
    pump();
  }
}

bool SshHandle::alive() const {
  return !given_up_ && session_ != nullptr && ssh_is_connected(session_) != 0;
}

SshError SshHandle::last_error() const {
  if (given_up_ && eof_seen_ > 1) return {SshError::Kind::Other, "Sunucu bağlantıyı kapattı"};
  if (given_up_) return {SshError::Kind::Other, "Sunucu canlı tutma isteklerine yanıt vermedi"};
  const char* text = session_ != nullptr ? ssh_get_error(session_) : nullptr;
  return {SshError::Kind::Other, text != nullptr && *text != '\0' ? text : "SSH hatası"};
}

void SshHandle::set_authenticated() {
  authenticated_ = true;
  next_keepalive_ = steady_clock::now() + keepalive_interval();
}

// ---- connecting and logging in ----

namespace {

// Calls a libssh authentication step until it stops asking to be called again.
template <class Step>
asio::awaitable<int> drive_auth(SshHandle& h, Step step) {
  while (true) {
    int rc = step();
    if (rc != SSH_AUTH_AGAIN) co_return rc;
    if (co_await h.wait(std::nullopt, nullptr) == SshHandle::Wake::Dead) co_return SSH_AUTH_ERROR;
  }
}

asio::awaitable<std::expected<void, std::string>> login_with_key(SshHandle& h, const ConnectParams& p) {
  auto key = decode_private_key(trim_unicode(p.key), p.passphrase);
  if (!key) co_return std::unexpected(wrap_key_error(key.error()));
  // libssh picks the RSA signature hash itself, the same way: rsa-sha2-512, then rsa-sha2-256 from the
  // server's server-sig-algs, else ssh-rsa (allowed by kAcceptedKeyTypes).
  ssh_session s = h.raw();
  ssh_key k = key->get();
  int rc = co_await drive_auth(h, [&] { return ssh_userauth_publickey(s, nullptr, k); });
  if (rc == SSH_AUTH_SUCCESS) co_return std::expected<void, std::string>{};
  if (rc == SSH_AUTH_ERROR) co_return std::unexpected(wrap_ssh_error(h.last_error()));
  co_return std::unexpected(std::string(kLoginRefused));
}

asio::awaitable<std::expected<void, std::string>> login_with_password(SshHandle& h, const ConnectParams& p) {
  ssh_session s = h.raw();
  const char* password = p.password.c_str();
  int rc = co_await drive_auth(h, [&] { return ssh_userauth_password(s, nullptr, password); });
  if (rc == SSH_AUTH_SUCCESS) co_return std::expected<void, std::string>{};
  if (rc == SSH_AUTH_ERROR) co_return std::unexpected(wrap_ssh_error(h.last_error()));

  // Many servers take passwords only through keyboard-interactive: answer every prompt with the password.
  // Five looks at the server's reply at most; a server that keeps asking is treated as refusing.
  auto kbdint = [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); };
  rc = co_await drive_auth(h, kbdint);
  for (int look = 1;; ++look) {
    if (rc == SSH_AUTH_SUCCESS) co_return std::expected<void, std::string>{};
    if (rc != SSH_AUTH_INFO) break;
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password);
    if (look == 5) {
      kbdint();  // the fifth answer still goes out; its reply is not looked at
      co_await h.flush(std::chrono::seconds(5));
      break;
    }
    rc = co_await drive_auth(h, kbdint);
  }
  co_return std::unexpected(std::string(kLoginRefused));
}

}  // namespace

namespace {

asio::awaitable<SshResult> connect_on_strand(ConnectParams params) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = connection_host(params.host);
  auto handle = std::make_unique<SshHandle>(ex);
  HostKeyCheck check{params.host_key, {}};

  asio::steady_timer limit(ex, kConnectLimit);
  auto phase = co_await (handle->open(host, params.port, params.user, check) || limit.async_wait(asio::use_awaitable));
  if (phase.index() == 1) {
    co_return std::unexpected("Sunucuya bağlanılamadı: " + host + ":" + std::to_string(params.port) +
                              " 20 saniyede yanıt vermedi. Adres ve SSH portunu kontrol edin.");
  }
  auto& opened = std::get<0>(phase);
  if (!opened) {
    if (opened.error().kind == SshError::Kind::UnknownServerKey) {
      co_return std::unexpected(host_key_warning(params.host_key, check.seen));
    }
    co_return std::unexpected("Sunucuya bağlanılamadı: " + ssh_error_text(opened.error()));
  }

  SshSession session;
  session.host_key_seen = check.seen;
  session.peer_ip = handle->peer_ip;
  // Two plain statements: g++ 12 miscompiles co_await inside a conditional expression.
  std::expected<void, std::string> login;
  if (params.method == AuthMethod::Key) {
    login = co_await login_with_key(*handle, params);
  } else {
    login = co_await login_with_password(*handle, params);
  }
  if (!login) co_return std::unexpected(login.error());  // dropped without a disconnect message
  handle->set_authenticated();
  session.handle = std::move(handle);
  co_return session;
}

asio::awaitable<int> disconnect_on_strand(SshHandle* h) {
  if (!h->alive()) co_return 0;
  // Whatever is still queued (the close of the last channel) must be on the wire before the disconnect,
  // which libssh writes once and then closes its socket.
  h->pump();
  co_await h->flush(std::chrono::seconds(2));
  // libssh's disconnect always carries reason 11 (by application), its own description and an empty
  // language tag.
  ::ssh_disconnect(h->raw());
  co_return 0;
}

}  // namespace

asio::awaitable<SshResult> ssh_connect(ConnectParams params) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(params)), asio::use_awaitable);
}

asio::awaitable<SshResult> connect_and_log(JobContext ctx, ConnectParams params) {
  log_line(ctx, "Sunucuya bağlanılıyor: " + params.host + ":" + std::to_string(params.port) + " (" + params.user + ")");
  auto session = co_await ssh_connect(params);
  if (!session) co_return session;
  if (params.host_key.empty() && !session->host_key_seen.empty()) {
    log_line(ctx, "Sunucu anahtarı kaydedildi: " + session->host_key_seen);
    JobUpdate update;
    update.host_key = session->host_key_seen;
    send_job_update(ctx, std::move(update));
  }
  co_return session;
}

asio::awaitable<void> ssh_disconnect(SshSession session) {
  SshHandle* h = session.handle.get();
  if (h == nullptr) co_return;
  co_await asio::co_spawn(h->executor(), disconnect_on_strand(h), asio::use_awaitable);
}

}  // namespace qj
