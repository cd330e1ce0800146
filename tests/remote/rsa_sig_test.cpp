// RSA public-key login against servers that announce different signature algorithms. OpenSSH always
// announces the SHA-2 variants, so the server here is libssh's own, on loopback, told which RSA signature
// algorithms it accepts; it announces exactly those (server-sig-algs). A server that announces only ssh-rsa
// is the case of a server that announces nothing: the client must fall back to ssh-rsa.

#include <gtest/gtest.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "remote/itest_support.hpp"
#include "remote/ssh.hpp"

namespace qj {
namespace {

namespace fs = std::filesystem;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Answers one connection: public-key login for any key whose signature the library accepts.
void serve_one(ssh_bind bind) {
  ssh_session s = ssh_new();
  if (ssh_bind_accept(bind, s) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) {
    while (ssh_message m = ssh_message_get(s)) {
      const bool pubkey = ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_PUBLICKEY;
      const auto state = pubkey ? ssh_message_auth_publickey_state(m) : SSH_PUBLICKEY_STATE_ERROR;
      if (state == SSH_PUBLICKEY_STATE_VALID) {
        ssh_message_auth_reply_success(m, 0);
      } else if (state == SSH_PUBLICKEY_STATE_NONE) {
        ssh_message_auth_reply_pk_ok_simple(m);
      } else {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PUBLICKEY);
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
  }
  ssh_free(s);
}
#pragma GCC diagnostic pop

TEST(RsaSignature, FollowsWhatTheServerAnnounces) {
  const fs::path dir = fs::temp_directory_path() / ("qj-rsa-sig-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  qj::testing::run_tool("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host").string());
  qj::testing::run_tool("ssh-keygen -q -t rsa -b 2048 -N '' -f " + (dir / "user").string());
  const std::string key = qj::testing::read_file((dir / "user").string());
  if (key.empty()) GTEST_SKIP() << "ssh-keygen missing";

  for (const char* accepted : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512,rsa-sha2-256,ssh-rsa"}) {
    SCOPED_TRACE(accepted);
    ssh_bind bind = ssh_bind_new();
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    unsigned int any_port = 0;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &any_port);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, (dir / "host").c_str());
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, accepted);
    ASSERT_EQ(ssh_bind_listen(bind), SSH_OK) << ssh_get_error(bind);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::thread server(serve_one, bind);

    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = ntohs(addr.sin_port);
    p.user = "root";
    p.method = AuthMethod::Key;
    p.key = key;
    asio::thread_pool pool{1};
    SshResult session = qj::testing::run_on(pool, ssh_connect(p));
    EXPECT_TRUE(session) << session.error();
    if (session) {
      qj::testing::run_on(pool, [](SshSession s) -> asio::awaitable<int> {
        co_await ssh_disconnect(std::move(s));
        co_return 0;
      }(std::move(*session)));
    }
    server.join();
    pool.join();
    ssh_bind_free(bind);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qj
