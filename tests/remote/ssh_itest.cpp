// SSH sessions and remote commands against the sandbox's OpenSSH server: every login path, host-key
// pinning, connection failures, and the command loop's input, ordering, decoding, deadline, cancel and cap.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "remote/exec.hpp"
#include "remote/job.hpp"
#include "remote/markers.hpp"
#include "remote/ssh.hpp"
#include "remote/itest_support.hpp"

namespace qj {
namespace {

namespace fs = std::filesystem;
using qj::testing::env;
using qj::testing::read_file;
using qj::testing::run_on;
using qj::testing::run_tool;

// Hashes data with OpenSSL's one-shot EVP_Digest using SHA-256, then writes the 32-byte digest as
// 64 lowercase hex characters. That is the same form that sha256sum prints on the server, so the
// two can be compared as strings.
std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // Each byte becomes two characters, high nibble first: for 0xa7, 0xa7 >> 4 is 10 and gives
    // 'a', and 0xa7 & 15 is 7 and gives '7'.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Base fixture for every sandbox test. It owns a two-thread asio pool, and run_on drives each
// coroutine on that pool to completion. As a result, every helper below blocks the test thread
// until its remote step has finished.
struct Sandbox : ::testing::Test {
  asio::thread_pool pool{2};
  void SetUp() override {
    // QJ_SB_HOST is set only by the sandbox script, so a plain test run skips these tests instead
    // of failing to reach a server.
    if (env("QJ_SB_HOST").empty()) GTEST_SKIP() << "no sandbox (run through tests/sandbox/sandbox.sh run)";
  }
  void TearDown() override { pool.join(); }

  SshResult connect(ConnectParams p) { return run_on(pool, ssh_connect(std::move(p))); }
  // ssh_disconnect is awaited inside a small coroutine lambda that returns 0, which gives run_on a
  // value to hand back.
  void disconnect(SshSession s) { run_on(pool, [](SshSession s) -> asio::awaitable<int> {
                                    co_await ssh_disconnect(std::move(s));
                                    co_return 0;
                                  }(std::move(s))); }
  // exec_with_timeout yields either the command's output text or an error string. limit is the
  // deadline in seconds, as the "(1 sn)" message in DeadlineWhileChannelStaysOpen shows for a
  // limit of 1.
  std::expected<std::string, std::string> exec(SshSession& s, std::string cmd, uint32_t limit = 30) {
    return run_on(pool, exec_with_timeout(s, std::move(cmd), limit));
  }
  // input is written to the command's standard input. cancel is an optional watch that ends the
  // wait when raised. hook receives each decoded piece of output as it arrives.
  std::expected<ExecOutput, std::string> stream(SshSession& s, std::string cmd, std::string input, uint32_t limit,
                                                std::optional<WatchReceiver> cancel = std::nullopt,
                                                TextHook hook = {}) {
    return run_on(pool, ssh_exec_stream(s, std::move(cmd), std::move(input), limit, std::move(cancel), std::move(hook)));
  }
};

// ---- logging in ----

TEST_F(Sandbox, EveryKeyFormatAndPasswordLogIn) {
  // The process id in the directory name keeps concurrent runs from writing into each other's key
  // files.
  fs::path tmp = fs::temp_directory_path() / ("qj-itest-keys-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string pass = env("QJ_SB_KEY_PASSPHRASE");
  const std::string ed = env("QJ_SB_KEY_ED25519"), rsa = env("QJ_SB_KEY_RSA");
  { std::ofstream(tmp / "pass") << pass; }
  // The sandbox's authorised keys in the formats it does not ship: .ppk v2/v3 encrypted and plain,
  // encrypted PKCS#1 and PKCS#8.
  auto ppk = [&](const std::string& from, const std::string& to, int version, bool enc) {
    // With enc, puttygen takes the new passphrase from the pass file; otherwise it reads it from
    // /dev/null, which is empty and so leaves the key unencrypted.
    run_tool("puttygen " + from + " -O private -o " + (tmp / to).string() + " --ppk-param version=" +
             std::to_string(version) + " --new-passphrase " + (enc ? (tmp / "pass").string() : "/dev/null"));
    return read_file((tmp / to).string());
  };
  // The sandbox RSA key is copied, then re-encrypted in place: -m selects the output format, -P ''
  // is the old (empty) passphrase and -N sets the shared passphrase.
  auto pem = [&](const std::string& fmt) {
    fs::path out = tmp / ("rsa." + fmt);
    fs::copy_file(rsa, out, fs::copy_options::overwrite_existing);
    run_tool("ssh-keygen -q -p -m " + fmt + " -P '' -N '" + pass + "' -f " + out.string());
    return read_file(out.string());
  };

  struct Case {
    std::string name, key, passphrase;
  };
  // These cases come straight from the sandbox environment and always run. The converted formats
  // below are added only when the converting tool is installed.
  std::vector<Case> cases = {
      {"openssh ed25519", read_file(ed), ""},
      {"openssh rsa", read_file(rsa), ""},
      {"pem pkcs1 rsa", read_file(env("QJ_SB_KEY_RSA_PEM")), ""},
      {"pem pkcs8 rsa", read_file(env("QJ_SB_KEY_RSA_PKCS8")), ""},
      {"openssh ed25519 encrypted", read_file(env("QJ_SB_KEY_ED25519_ENC")), pass},
      // Ed25519 as OpenSSL writes it (PKCS#8 PEM), plain and encrypted.
      {"pem pkcs8 ed25519", read_file(env("QJ_SB_KEY_ED25519_PKCS8")), ""},
      {"pem pkcs8 ed25519 encrypted", read_file(env("QJ_SB_KEY_ED25519_PKCS8_ENC")), pass},
      {"pasted with blank lines", "\n\n  " + read_file(ed) + "\n\n", ""},
  };
  // `command -v` prints nothing when the tool is absent, so an empty result skips these cases.
  if (!run_tool("command -v puttygen").empty()) {
    cases.push_back({"ppk v2 rsa", ppk(rsa, "rsa2.ppk", 2, false), ""});
    cases.push_back({"ppk v2 rsa encrypted", ppk(rsa, "rsa2e.ppk", 2, true), pass});
    cases.push_back({"ppk v3 rsa encrypted", ppk(rsa, "rsa3e.ppk", 3, true), pass});
    cases.push_back({"ppk v2 ed25519", ppk(ed, "ed2.ppk", 2, false), ""});
    cases.push_back({"ppk v3 ed25519", ppk(ed, "ed3.ppk", 3, false), ""});
    cases.push_back({"ppk v3 ed25519 encrypted", ppk(ed, "ed3e.ppk", 3, true), pass});
  }
  if (!run_tool("command -v ssh-keygen").empty()) {
    cases.push_back({"pem pkcs1 rsa encrypted", pem("PEM"), pass});
    cases.push_back({"pem pkcs8 rsa encrypted", pem("PKCS8"), pass});
  }
  // params is built in the same order as cases. The password entry is appended to both after the
  // loop, so index i always pairs a case with its parameters.
  std::vector<ConnectParams> params;
  for (const auto& c : cases) params.push_back(qj::testing::sandbox_key_params(c.key, c.passphrase));
  params.push_back(qj::testing::sandbox_params());
  cases.push_back({"password", "", ""});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A key-method entry with an empty key means its file was missing or empty. Stopping here
    // keeps that from showing up as a confusing login failure.
    ASSERT_FALSE(params[i].method == AuthMethod::Key && params[i].key.empty()) << "test key missing";
    auto s = connect(params[i]);
    ASSERT_TRUE(s) << s.error();
    // Every login path must report the sandbox server's real host key.
    EXPECT_EQ(s->host_key_seen, env("QJ_SB_HOSTKEY"));
    ASSERT_TRUE(s->peer_ip);
    EXPECT_EQ(s->peer_ip->to_string(), env("QJ_SB_HOST"));
    auto out = exec(*s, "echo ok; id -u");
    ASSERT_TRUE(out) << out.error();
    // "0" from id -u shows that each login path lands as root.
    EXPECT_EQ(*out, "ok\n0\n");
    disconnect(std::move(*s));
  }
  fs::remove_all(tmp);
}

TEST_F(Sandbox, LoginFailures) {
  // One message covers every refused credential, whichever field was wrong.
  const std::string refused = "Sunucuya giriş yapılamadı: kullanıcı adı veya şifre/anahtar hatalı.";
  auto kbd = qj::testing::sandbox_params();
  // This port serves a second server. The first case expects the ordinary password parameters to
  // log in there as well.
  kbd.port = static_cast<uint16_t>(std::atoi(env("QJ_SB_KBDINT_PORT").c_str()));

  struct Case {
    std::string name;
    ConnectParams params;
    std::optional<std::string> error;  // none: the login succeeds
  };
  auto wrong = qj::testing::sandbox_params();
  wrong.password += "x";
  auto spaced = qj::testing::sandbox_params();
  // A leading blank is sent as part of the password, not trimmed, so the server refuses it.
  spaced.password = " " + spaced.password;  // sent as typed, so refused
  auto kbd_wrong = kbd;
  kbd_wrong.password = "yanlis";
  // An encrypted key with no passphrase fails with the key-reading message, not the refusal
  // message.
  auto enc_no_pass = qj::testing::sandbox_key_params(read_file(env("QJ_SB_KEY_ED25519_ENC")), "");
  auto other_user = qj::testing::sandbox_params();
  // The trailing blank is kept in the user name, so the server sees a different user and refuses
  // the login.
  other_user.user = "root ";

  std::vector<Case> cases = {
      {"keyboard-interactive only", kbd, std::nullopt},
      {"wrong password", wrong, refused},
      {"password with a leading blank", spaced, refused},
      {"keyboard-interactive wrong password", kbd_wrong, refused},
      {"user taken untrimmed", other_user, refused},
      {"encrypted key without passphrase", enc_no_pass,
       "Özel anahtar okunamadı (anahtar şifreli, parola gerekli). OpenSSH, PEM veya PuTTY (.ppk) biçiminde olmalı; "
       "şifreliyse parolasını girin."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect(c.params);
    // Cases with no expected error must log in and run a command as root.
    if (!c.error) {
      ASSERT_TRUE(s) << s.error();
      auto out = exec(*s, "id -u");
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, "0\n");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), *c.error);
    }
  }
}

TEST_F(Sandbox, HostKeyPinning) {
  const std::string real = env("QJ_SB_HOSTKEY");
  const std::string other = env("QJ_SB_HOSTKEY_RSA");
  struct Case {
    std::string stored;
    bool ok;
  };
  std::string lower = real;
  // The lowercased copy checks that the comparison is byte-exact: a key that differs only in
  // letter case counts as a mismatch.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the exact fingerprint connects. Another key type, a trailing blank and a case change are
  // all rejected.
  std::vector<Case> cases = {{real, true}, {other, false}, {real + " ", false}, {lower, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto p = qj::testing::sandbox_params();
    p.host_key = c.stored;
    auto s = connect(p);
    if (c.ok) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->host_key_seen, real);
    } else {
      ASSERT_FALSE(s);
      // The rejection text is whatever host_key_warning builds from the stored key and the key the
      // server showed.
      EXPECT_EQ(s.error(), host_key_warning(c.stored, real));
    }
  }
}

// The first case has no stored key, so connect_and_log must log the key it learns and send exactly
// one update on rx. The second case stores the real key, so it must send nothing.
TEST_F(Sandbox, ConnectAndLogLearnsHostKeyOnce) {
  // rx is the receiving end for host-key updates that connect_and_log sends through the ops
  // context.
  auto [ops, rx] = make_ops_context(pool.get_executor(), [] {});
  struct Case {
    std::string host, stored;
    bool learns;
  };
  const std::string real = env("QJ_SB_HOSTKEY");
  // The first host carries blanks and brackets. The expected log line repeats c.host verbatim, so
  // the log shows the host as it was given.
  std::vector<Case> cases = {{"  [" + env("QJ_SB_HOST") + "] ", "", true}, {env("QJ_SB_HOST"), real, false}};
  for (const auto& c : cases) {
    // Registers the job under server id 42; the test then checks that the host-key update carries
    // that same id.
    JobContext ctx = register_job(ops, 42, "t");
    auto p = qj::testing::sandbox_params();
    p.host = c.host;
    p.host_key = c.stored;
    auto s = run_on(pool, connect_and_log(ctx, p));
    ASSERT_TRUE(s) << s.error();
    std::string log;
    {
      // The log is read under the jobs mutex, because the connection writes to it from the pool's
      // threads.
      std::lock_guard lock(ops.jobs->mu);
      log = find_job(ops.jobs->jobs, ctx.job_id)->log;
    }
    std::string expected = "Sunucuya bağlanılıyor: " + c.host + ":" + env("QJ_SB_PORT") + " (root)\n";
    if (c.learns) expected += "Sunucu anahtarı kaydedildi: " + real + "\n";
    EXPECT_EQ(log, expected);
    auto update = rx.try_recv();
    if (c.learns) {
      ASSERT_TRUE(update);
      EXPECT_EQ(update->server_id, 42u);
      EXPECT_EQ(update->host_key, real);
    }
    // A second receive must find the channel empty, which proves at most one update is sent per
    // connection.
    EXPECT_FALSE(rx.try_recv());
    disconnect(std::move(*s));
  }
}

TEST_F(Sandbox, ConnectionFailures) {
  auto refused = qj::testing::sandbox_params();
  // Nothing listens on this port, so the error carries the operating system's "Connection refused"
  // text after the generic prefix.
  refused.port = static_cast<uint16_t>(std::atoi(env("QJ_SB_REFUSED_PORT").c_str()));
  auto s = connect(refused);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Sunucuya bağlanılamadı: Ağ hatası: Connection refused");

  // A host whose packets are dropped: the whole connection phase has 20 seconds.
  auto filtered = qj::testing::sandbox_params();
  // The leading blank and the brackets do not appear in the expected message, which names the bare
  // host with its port.
  filtered.host = " [" + env("QJ_SB_FILTERED_HOST") + "]";
  filtered.port = static_cast<uint16_t>(std::atoi(env("QJ_SB_FILTERED_PORT").c_str()));
  s = connect(filtered);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Sunucuya bağlanılamadı: " + env("QJ_SB_FILTERED_HOST") + ":" + env("QJ_SB_FILTERED_PORT") +
                           " 20 saniyede yanıt vermedi. Adres ve SSH portunu kontrol edin.");
}

// The keep-alive rule with a short interval: a silent command outlives five intervals because the server
// answers; a frozen server ends the wait after five unanswered ones with the reason the session was given
// up.
TEST_F(Sandbox, KeepAliveRule) {
  // Logged in first: keep-alives go out only after the login, so a slow login would count as silence.
  auto s = connect(qj::testing::sandbox_params());
  ASSERT_TRUE(s) << s.error();
  // The second connection stays usable and is used to stop and resume the server process that
  // serves the first one.
  auto other = connect(qj::testing::sandbox_params());
  ASSERT_TRUE(other) << other.error();
  // Five unanswered intervals end a wait: at 400 ms a server starved of CPU for two seconds by the tests
  // beside this one (on two cores) counted as frozen; a second leaves room for that.
  set_keepalive_interval_for_tests(std::chrono::seconds(1));
  // The destructor puts the interval back to 15 seconds even when an ASSERT returns early, so
  // later tests in the same process keep the normal rule.
  struct Restore {
    ~Restore() { set_keepalive_interval_for_tests(std::chrono::seconds(15)); }
  } restore;
  // Six seconds of silence is longer than five one-second intervals. The command still completes
  // because the live server answers each keep-alive.
  auto quiet = stream(*s, "sleep 6; echo done", "", 30);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->output, "done\n");
  EXPECT_EQ(quiet->exit_status, 0u);

  // $PPID of the remote shell is the server process serving this connection. Stopping it with
  // SIGSTOP freezes the session without closing the TCP connection.
  auto pid = exec(*s, "echo $PPID");  // the server process that serves this connection
  ASSERT_TRUE(pid) << pid.error();
  std::string session_pid = pid->substr(0, pid->find('\n'));

  // The 800 ms delay lets the command print "start" before the server process is stopped.
  std::thread freezer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    exec(*other, "kill -STOP " + session_pid);
  });
  std::string seen;
  auto frozen = stream(*s, "echo start; sleep 30", "", 60, std::nullopt, [&](std::string_view t) { seen += t; });
  freezer.join();
  // SIGCONT first and then a plain kill, so the stopped process does not linger in the sandbox.
  exec(*other, "kill -CONT " + session_pid + "; kill " + session_pid);
  // The command's end was never seen: no result, only the reason; what it printed before went by the hook.
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error(), "Bağlantı koptu: Sunucu canlı tutma isteklerine yanıt vermedi");
  EXPECT_EQ(seen, "start\n");

  // Every later command on the session says the same.
  auto after = exec(*s, "true");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Bağlantı koptu: Sunucu canlı tutma isteklerine yanıt vermedi");
  disconnect(std::move(*other));
}

// ---- commands ----

struct Commands : Sandbox {
  // One logged-in session per test. It is disconnected in TearDown unless a test has already
  // disconnected it and reset the optional.
  std::optional<SshSession> session;
  void SetUp() override {
    Sandbox::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip has to be checked
    // again before connecting.
    if (IsSkipped()) return;
    auto s = connect(qj::testing::sandbox_params());
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
  }
  void TearDown() override {
    if (session) disconnect(std::move(*session));
    Sandbox::TearDown();
  }
};

TEST_F(Commands, LargeStandardInputArrivesWhole) {
  std::string input;
  input.reserve(1 << 20);
  // Since 7 and 26 share no factor, (i * 7) % 26 runs through all 26 letters: i = 0, 1, 2 give
  // 'a', 'h', 'o'. One byte is added per step, so the loop stops at exactly 1 MiB.
  for (std::size_t i = 0; input.size() < (1u << 20); ++i) input += static_cast<char>('a' + i * 7 % 26);
  input.resize(1 << 20);
  // cut keeps only the 64 hex characters of sha256sum's line. A matching digest proves that every
  // byte of the 1 MiB input arrived, in order.
  auto out = stream(*session, "sha256sum | cut -c1-64; echo done", input, 30);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->output, sha256_hex(input) + "\ndone\n");
  EXPECT_EQ(out->exit_status, 0u);
  EXPECT_FALSE(out->timed_out);
}

TEST_F(Commands, OrderExitStatusAndSplitCharacter) {
  // The sleeps place each write in its own packet. Standard output and standard error must merge
  // into one output in arrival order, and exit 3 must come back as the exit status.
  auto mixed = stream(*session, "echo a; sleep 0.2; echo b >&2; sleep 0.2; echo c; sleep 0.2; echo d >&2; exit 3", "", 30);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->output, "a\nb\nc\nd\n");
  EXPECT_EQ(mixed->exit_status, 3u);

  std::vector<std::string> pieces;
  // Octal \303\247 is a two-byte character split across two writes. The hook's first piece is only
  // "x", and the completed "çy\n" comes with the next piece. The trailing \342\202 is a truncated
  // three-byte sequence.
  auto split = stream(*session, "printf 'x\\303'; sleep 0.3; printf '\\247y\\n'; sleep 0.3; printf '\\342\\202'", "", 30,
                      std::nullopt, [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->output, "xçy\n\xEF\xBF\xBD");  // a sequence cut off at the very end becomes U+FFFD
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "x");
  EXPECT_EQ(pieces[1], "çy\n");
  // The hook's third call carries no text, while the stored output ends in U+FFFD for that
  // truncated tail.
  EXPECT_EQ(pieces[2], "");
}

TEST_F(Commands, DeadlineWhileChannelStaysOpen) {
  // The background subshell keeps the channel's output open after the shell exits 0. The
  // two-second deadline ends the wait: the result is timed_out, but it still carries exit status 0
  // and only "early".
  auto out = stream(*session, "(sleep 4; echo late) & echo early; exit 0", "", 2);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->cancelled);
  EXPECT_EQ(out->exit_status, 0u);
  EXPECT_EQ(out->output, "early\n");

  // exec_with_timeout turns the same situation into an error that names the limit.
  auto plain = exec(*session, "(sleep 4; echo late) & echo early", 1);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Komut zaman aşımına uğradı (1 sn)");
  auto after = exec(*session, "echo still");  // the session lives on after closed channels
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "still\n");
}

TEST_F(Commands, CancelWhileRunningAndBeforeStart) {
  // The watch starts at false; after 500 ms the raiser thread sets it to true, while the command
  // is sleeping.
  auto [tx, rx] = make_watch(false);
  std::thread raiser([&tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tx.send(true);
  });
  auto out = stream(*session, "echo started; sleep 20; echo never", "", 60, rx);
  raiser.join();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->output, "started\n");

  // Already raised: the command is still sent, the wait ends as soon as it begins.
  auto again = stream(*session, "sleep 20", "", 60, rx);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->cancelled);

  auto [tx2, rx2] = make_watch(false);
  tx2.send(false);  // a change that is not a raise keeps the wait going
  auto quiet = stream(*session, "echo fine", "", 30, rx2);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(quiet->cancelled);
  EXPECT_EQ(quiet->output, "fine\n");
}

// 4,499,999 'a' bytes plus echo's newline make 4,500,000 bytes. The hook counts all of them, while
// output is subject to the cap.
TEST_F(Commands, OutputOverTheCapKeepsTheTail) {
  std::size_t seen = 0;
  auto out = stream(*session, "head -c 4499999 /dev/zero | tr '\\0' a; echo", "", 60, std::nullopt,
                    [&](std::string_view p) { seen += p.size(); });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(seen, 4'500'000u);  // the hook sees every piece
  // Cut to 2,000,000 bytes when it passed 4,000,000, then the rest of the stream came on top.
  EXPECT_LE(out->output.size(), 4'000'000u);
  EXPECT_GE(out->output.size(), 2'000'000u);
  // Working the bounds: after the cut to 2,000,000 bytes, at most 4,500,000 − 2,000,000 =
  // 2,500,000 bytes can follow the cut point. The check allows 65,536 bytes beyond that.
  EXPECT_LT(out->output.size(), 4'500'000u - 2'000'000u + 65'536u);
  EXPECT_EQ(out->output.back(), '\n');
  // Only the final byte is not 'a', which shows the tail was kept and the newline at the very end
  // survived.
  EXPECT_EQ(out->output.find_first_not_of('a'), out->output.size() - 1);
}

// Runs the status script and the list commands in a mount namespace of their own on the server, with an
// empty /root: first bare (no installation), then with a stand-in installation. Nothing outside changes.
TEST_F(Commands, StatusScriptAndListCommands) {
  const std::string script = std::string(status_script);
  std::string input =
      "mount -t tmpfs qj /root || exit 1\ncd /root\n" + script +
      "\necho QJ_SPLIT\n"
      // A stand-in installation: a ".meta", a three-line list and a running "3proxy" (a copy of sleep).
      "d=/root/3proxy-ipv4; mkdir -p $d/bin && cp /bin/sleep $d/bin/3proxy\n"
      "printf 'AUTH=proxy2\\nLOG=on\\nPORT=20000\\nOTHER=x\\nUSER=ali\\n' > $d/.meta\n"
      "printf '1.1.1.1:1\\n2.2.2.2:2\\n3.3.3.3:3\\n' > $d/proxyler.txt\n"
      "$d/bin/3proxy 30 >/dev/null 2>&1 & p=$!\n"
      "printf '*/7 * * * * /root/3proxy/rotat.sh\\n' > /root/.qj-crontab\n"
      // Stand-ins for crontab first on PATH: one that fails (the file is read then), one with a line.
      "mkdir -p /root/nocron /root/cron\n"
      "printf '#!/bin/sh\\nexit 1\\n' > /root/nocron/crontab\n"
      "echo '#!/bin/sh' > /root/cron/crontab\n"
      "echo 'echo \"0 * * * * x\"; echo \"*/15 * * * * /root/3proxy/rotat.sh\"' >> /root/cron/crontab\n"
      "chmod +x /root/nocron/crontab /root/cron/crontab\n"
      "(PATH=/root/nocron:$PATH; " + script + ")\necho QJ_SPLIT\n"
      "(PATH=/root/cron:$PATH; " + script + ")\necho QJ_SPLIT\n" +
      list_command(AddressKind::Ipv6) + "\necho QJ_SPLIT\n" +  // no IPv6 list: never the IPv4 set's
      list_command(AddressKind::Ipv4) + "\necho QJ_SPLIT\n" +
      list_after_action_command(AddressKind::Ipv4) + "\necho QJ_SPLIT\n" +
      log_state_command(AddressKind::Ipv4) + "\nkill $p\n";
  // unshare with private propagation makes the tmpfs over /root visible only to this sh, so the
  // real /root on the server is never touched.
  auto out = stream(*session, "unshare --mount --propagation private sh", input, 60);
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> parts;
  std::string rest = out->output;
  // Splits the output on each marker line; 9 is the length of "QJ_SPLIT\n". Six markers give seven
  // parts.
  for (std::size_t at; (at = rest.find("QJ_SPLIT\n")) != std::string::npos; rest.erase(0, at + 9)) {
    parts.push_back(rest.substr(0, at));
  }
  parts.push_back(rest);
  ASSERT_EQ(parts.size(), 7u) << out->output;

  // parts[0] is the script's first run, made before any installation files exist in the empty
  // tmpfs.
  auto bare = parse_status(parts[0]);
  ASSERT_TRUE(bare) << parts[0];
  EXPECT_TRUE(bare->installations.empty());
  EXPECT_GT(bare->uptime, 0u);
  // The load figure must hold three fields separated by exactly two spaces.
  EXPECT_EQ(std::count(bare->load.begin(), bare->load.end(), ' '), 2);
  EXPECT_NE(bare->mem.find('/'), std::string::npos);

  auto st = parse_status(parts[1]);
  ASSERT_TRUE(st) << parts[1];
  ASSERT_EQ(st->installations.size(), 1u) << parts[1];
  const Installation& inst = st->installations[0];
  EXPECT_EQ(inst.dir, "/root/3proxy-ipv4");
  EXPECT_TRUE(inst.ipv4);
  EXPECT_TRUE(inst.running);
  EXPECT_EQ(inst.count, 3u);
  using Meta = std::vector<std::pair<std::string, std::string>>;
  // OTHER=x was written to .meta but does not appear in the parsed meta.
  EXPECT_EQ(inst.meta, (Meta{{"AUTH", "proxy2"}, {"LOG", "on"}, {"PORT", "20000"}, {"USER", "ali"}}));
  EXPECT_EQ(st->rotation, 7u);
  auto cron = parse_status(parts[2]);
  ASSERT_TRUE(cron) << parts[2];
  EXPECT_EQ(cron->rotation, 15u);  // root's crontab wins over the file

  // There is no IPv6 list, so parsing fails. The probe marker still shows the command ran to its
  // end.
  EXPECT_FALSE(parse_proxy_list(parts[3])) << parts[3];
  EXPECT_NE(parts[3].find("QJ_PROBE_DONE"), std::string::npos);
  auto block = parse_proxy_list(parts[4]);
  ASSERT_TRUE(block) << parts[4];
  EXPECT_EQ(block->path, "/root/3proxy-ipv4/proxyler.txt");
  EXPECT_EQ(block->count, 3u);
  block = parse_proxy_list(parts[5]);
  ASSERT_TRUE(block) << parts[5];
  // After an action the list comes inline, with no path and no trailing newline, followed by
  // QJ_ACT_OK.
  EXPECT_EQ(block->path, std::nullopt);
  EXPECT_EQ(block->text, "1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3");
  EXPECT_NE(parts[5].find("QJ_ACT_OK"), std::string::npos);
  EXPECT_EQ(marker_value(parts[6], "QJ_LOG_STATE"), "on");
}

TEST_F(Commands, DisconnectReachesTheServer) {
  const std::string log_path = env("QJ_SB_SERVER_LOG") + "/sshd.log";
  // Counts how many times "Received disconnect from" appears in the server's log.
  auto count = [&] {
    std::string log = read_file(log_path);
    std::size_t n = 0;
    for (std::size_t at = log.find("Received disconnect from"); at != std::string::npos;
         at = log.find("Received disconnect from", at + 1)) {
      ++n;
    }
    return n;
  };
  // An unreadable or empty log leaves nothing to count, so the test skips.
  if (read_file(log_path).empty()) GTEST_SKIP() << "no sshd log";
  std::size_t before = count();
  ASSERT_TRUE(exec(*session, "true"));
  disconnect(std::move(*session));
  // Resetting the optional keeps the fixture's TearDown from disconnecting a second time.
  session.reset();
  std::size_t after = before;
  // Polls every 100 ms, up to 50 times (five seconds), for the server to write its log line.
  for (int i = 0; i < 50 && after == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = count();
  }
  // Exactly one new line is expected, matching the single disconnect this test performed.
  EXPECT_EQ(after, before + 1);
}

}  // namespace
}  // namespace qj
