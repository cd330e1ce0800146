// The sandbox's own test: the servers that every integration test relies on really behave like the
// servers the program manages. Runs inside the client namespace, like the program under test.

#include "sandbox/sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using qj::testing::CommandResult;
using qj::testing::Sandbox;
using qj::testing::SandboxTest;
using qj::testing::shell;
using qj::testing::shell_quote;
using ::testing::HasSubstr;
using ::testing::Not;

// Strips only trailing newlines, carriage returns and spaces; "in:root:qj-server\r\n" becomes
// "in:root:qj-server".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The canonical text of an IPv6 address, as the echo host prints it.
std::string canon6(const std::string& text) {
  in6_addr a{};
  char buf[INET6_ADDRSTRLEN] = {};
  // Parsing and printing back gives the one canonical spelling, so "2001:0db8::0001" becomes
  // "2001:db8::1". An unparsable text yields a marked string that fails any comparison instead of
  // throwing.
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return "invalid:" + text;
  return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

// The prefix address without its last ':' ("2001:db8:100:"), for building addresses inside the prefix.
std::string prefix_head(const Sandbox& sb) { return sb.ipv6_prefix_addr.substr(0, sb.ipv6_prefix_addr.size() - 1); }

std::string random_hex(int digits) {
  // One engine per process, seeded once; random names keep leftovers from earlier runs from
  // satisfying a test.
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += hex[rng() % 16];
  return s;
}

// OpenSSH's client, trusting exactly the sandbox's host keys; nothing from the user's own ssh config.
std::string ssh_command(const Sandbox& sb, int port, const std::string& host) {
  // StrictHostKeyChecking=yes makes a host key missing from the sandbox's known_hosts fail the
  // connection, so every login here also checks the host key. ConnectTimeout bounds a hang.
  return "ssh -F /dev/null -o UserKnownHostsFile=" + shell_quote(sb.known_hosts) +
         " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o ConnectTimeout=10"
         " -o LogLevel=ERROR -p " +
         std::to_string(port) + " root@" + host;
}

// sshpass -e takes the password from SSHPASS. Turning public keys off and naming one method forces
// that method, and a single prompt makes a wrong password fail at once. The remote command is
// quoted so that $(...) runs on the server, not locally.
CommandResult ssh_password(const Sandbox& sb, int port, const std::string& method, const std::string& password,
                           const std::string& remote) {
  return shell("SSHPASS=" + shell_quote(password) + " sshpass -e " + ssh_command(sb, port, sb.host) +
               " -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 -o PreferredAuthentications=" + method +
               " " + shell_quote(remote));
}

// BatchMode makes ssh fail instead of prompting, and IdentitiesOnly with -i offers just this key,
// so a key from an agent cannot make a broken key file pass.
CommandResult ssh_key(const Sandbox& sb, const std::string& key, const std::string& host, const std::string& remote) {
  return shell(ssh_command(sb, sb.port, host) + " -o BatchMode=yes -o IdentitiesOnly=yes -i " + shell_quote(key) +
               " " + shell_quote(remote));
}

CommandResult in_server(const Sandbox& sb, const std::string& command, const std::string& input = {}) {
  return qj::testing::server(sb, command, input);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the env file ----

TEST_F(SandboxTest, EnvFileNamesEverythingTheTestsNeed) {
  for (const char* key :
       {"QJ_SB_HOST", "QJ_SB_PORT", "QJ_SB_PASSWORD", "QJ_SB_KEY_ED25519", "QJ_SB_KEY_RSA", "QJ_SB_HOSTKEY",
        "QJ_SB_HOSTKEY_ED25519", "QJ_SB_HOSTKEY_RSA", "QJ_SB_KBDINT_PORT", "QJ_SB_FILTERED_HOST",
        "QJ_SB_FILTERED_PORT", "QJ_SB_REFUSED_PORT", "QJ_SB_SERVER_IPV4", "QJ_SB_IPV6_PREFIX", "QJ_SB_ECHO_IPV4",
        "QJ_SB_ECHO_IPV6", "QJ_SB_ROOT", "QJ_SB_CA"}) {
    // Each key must be present with a non-empty value.
    EXPECT_FALSE(sb.get(key).empty()) << key;
  }
  // The program's fingerprint form: "SHA256:" and 43 characters of unpadded Base64.
  EXPECT_THAT(sb.hostkey, ::testing::MatchesRegex("SHA256:[A-Za-z0-9+/]{43}"));
  EXPECT_EQ(sb.hostkey, sb.hostkey_ed25519);
  EXPECT_NE(sb.hostkey_ed25519, sb.hostkey_rsa);
  // With ipv6_prefix_addr "2001:db8:100::" and length 48, the prefix must read
  // "2001:db8:100::/48".
  EXPECT_EQ(sb.ipv6_prefix, sb.ipv6_prefix_addr + "/" + std::to_string(sb.ipv6_prefix_len));
  for (const auto& key : {sb.key_ed25519, sb.key_rsa, sb.key_rsa_pem, sb.key_rsa_pkcs8, sb.key_ed25519_enc})
    EXPECT_TRUE(std::filesystem::exists(key)) << key;
  // The run passes the same facts in the environment.
  const char* pw = std::getenv("QJ_SB_PASSWORD");
  // Asserted first, because comparing a null pointer with a string would crash.
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(sb.password, pw);
}

// ---- SSH ----

TEST_F(SandboxTest, RootLogsInByPassword) {
  // The hostname qj-server proves the command ran on the sandbox's server and not on the host.
  auto r = ssh_password(sb, sb.port, "password", sb.password, "echo in:$(id -un):$(hostname)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(trim(r.out), "in:root:qj-server");
}

TEST_F(SandboxTest, WrongPasswordIsRejected) {
  // Appending "x" guarantees a password that differs from the right one.
  auto r = ssh_password(sb, sb.port, "password", sb.password + "x", "true");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("Permission denied"));
}

TEST_F(SandboxTest, RootLogsInByEveryKeyFormat) {
  // The passphrase-protected key is left out, since BatchMode cannot answer its prompt.
  for (const auto& key : {sb.key_ed25519, sb.key_rsa, sb.key_rsa_pem, sb.key_rsa_pkcs8}) {
    auto r = ssh_key(sb, key, sb.host, "echo key-ok");
    EXPECT_EQ(r.exit_code, 0) << key << ": " << r.err;
    EXPECT_EQ(trim(r.out), "key-ok") << key;
  }
}

TEST_F(SandboxTest, SshWorksOverIpv6Too) {
  // Connects to the IPv6 literal, so it passes only if known_hosts also lists the server under
  // that address.
  auto r = ssh_key(sb, sb.key_ed25519, sb.server_ipv6, "echo v6-ok");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(trim(r.out), "v6-ok");
}

// Any key is accepted and no authentication is tried: -v prints the offered key on stderr, which
// 2>&1 sends into grep, and the failed login afterwards does not matter.
TEST_F(SandboxTest, DefaultClientIsOfferedTheAnnouncedHostKey) {
  // Whatever key a default client negotiates is the one whose fingerprint the tests expect.
  auto r = shell("ssh -F /dev/null -v -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes"
                 " -o ConnectTimeout=10 -o PreferredAuthentications=none root@" +
                 sb.host + " true 2>&1 | grep 'Server host key:'");
  EXPECT_THAT(r.out, HasSubstr("ssh-ed25519 " + sb.hostkey));
  // ssh-keyscan asks for the RSA key explicitly, and ssh-keygen prints the SHA256 fingerprint of
  // the key read from stdin.
  auto rsa = shell("ssh-keyscan -T 10 -t rsa " + sb.host + " 2>/dev/null | ssh-keygen -l -E sha256 -f -");
  EXPECT_THAT(rsa.out, HasSubstr(sb.hostkey_rsa));
}

TEST_F(SandboxTest, KeyboardInteractiveServerRefusesPasswordButTakesKbdInt) {
  // The same password must fail as a plain password but succeed when sent as the answer to a
  // keyboard-interactive prompt, which sshpass also answers.
  auto plain = ssh_password(sb, sb.kbdint_port, "password", sb.password, "true");
  EXPECT_NE(plain.exit_code, 0);
  auto kbd = ssh_password(sb, sb.kbdint_port, "keyboard-interactive", sb.password, "echo kbd-ok");
  ASSERT_EQ(kbd.exit_code, 0) << kbd.err;
  EXPECT_EQ(trim(kbd.out), "kbd-ok");
  // And the main server does not offer keyboard-interactive at all.
  auto none = ssh_password(sb, sb.port, "keyboard-interactive", sb.password, "true");
  EXPECT_NE(none.exit_code, 0);
}

TEST_F(SandboxTest, RefusedPortRefusesAndFilteredHostStaysSilent) {
  // bash's /dev/tcp redirection opens a TCP connection; a refusal makes it fail with status 1 at
  // once.
  auto refused = shell("timeout 10 bash -c 'exec 3<>/dev/tcp/" + sb.host + "/" + std::to_string(sb.refused_port) +
                       "'");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("Connection refused"));
  // No answer at all, not even a refusal: only the time limit ends the attempt.
  auto filtered = shell("timeout 2 bash -c 'exec 3<>/dev/tcp/" + sb.filtered_host + "/" +
                        std::to_string(sb.filtered_port) + "'");
  // timeout exits with 124 only when it had to stop the command, which is the silence the test
  // expects; 2 seconds is enough because a filtered host never replies. The IPv6 filtered host is
  // checked the same way.
  EXPECT_EQ(filtered.exit_code, 124) << filtered.err;
  auto filtered6 = shell("timeout 2 bash -c 'exec 3<>/dev/tcp/" + sb.filtered_host6 + "/" +
                         std::to_string(sb.filtered_port) + "'");
  EXPECT_EQ(filtered6.exit_code, 124) << filtered6.err;
}

// ---- the server's private folders and namespaces ----

TEST_F(SandboxTest, RootFolderIsTheRunsOwn) {
  const std::string name = "qj-sandbox-probe-" + random_hex(12);
  const std::string token = random_hex(24);
  auto r = ssh_password(sb, sb.port, "password", sb.password, "echo " + token + " > /root/" + name);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // sb.root is the server's /root as seen from the client, so the file written over ssh must
  // appear there and not in the real /root.
  std::ifstream in(sb.root + "/" + name);
  std::string seen;
  std::getline(in, seen);
  EXPECT_EQ(seen, token);
  EXPECT_FALSE(std::filesystem::exists("/root/" + name)) << "the write reached the real /root";
  std::filesystem::remove(sb.root + "/" + name);
}

TEST_F(SandboxTest, ServerHasItsOwnNamespacesAndEtc) {
  // Each probe prints its marker only if its condition holds, and the checks below look for the
  // markers. The CA certificate goes in on stdin for openssl to verify against the server's trust
  // store. Writing the hostname sysctl must fail while writing ip_forward back unchanged must
  // succeed.
  auto r = in_server(sb,
                     "hostname; cat /proc/1/cmdline | tr '\\0' ' '; echo;"
                     " [ -d /run/sshd ] && echo run-sshd;"
                     " [ -d /run/systemd/system ] || echo no-systemd;"
                     " (echo x > /proc/sys/kernel/hostname) 2>/dev/null || echo sys-ro;"
                     " cat /proc/sys/net/ipv4/ip_forward > /proc/sys/net/ipv4/ip_forward && echo net-rw;"
                     " grep -c api.ipify.org /etc/hosts;"
                     " grep '^root:' /etc/shadow | cut -d: -f2 | cut -c1-3;"
                     " openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt /dev/stdin >/dev/null && echo ca-ok;"
                     " pgrep -x cron >/dev/null && echo cron-running;"
                     " pgrep -x sshd | wc -l",
                     read_file(sb.ca));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("qj-server\n"));
  EXPECT_THAT(r.out, HasSubstr("_server_init"));  // PID 1 is the sandbox's init, not the host's
  EXPECT_THAT(r.out, HasSubstr("run-sshd\n"));
  EXPECT_THAT(r.out, HasSubstr("no-systemd\n"));
  EXPECT_THAT(r.out, HasSubstr("sys-ro\n"));
  EXPECT_THAT(r.out, HasSubstr("net-rw\n"));
  // cut -c1-3 printed the first three characters of root's hash.
  EXPECT_THAT(r.out, HasSubstr("$6$"));  // root has the run's password
  EXPECT_THAT(r.out, HasSubstr("ca-ok\n"));
  EXPECT_THAT(r.out, HasSubstr("cron-running\n"));

  // The client sees its own private /etc/hosts with the echo names; the host's files did not change.
  EXPECT_THAT(read_file("/etc/hosts"), HasSubstr("api.ipify.org"));
  const char* host_mnt = std::getenv("QJ_SB_HOST_MNT_FD");
  ASSERT_NE(host_mnt, nullptr);
  // nsenter enters the host's mount namespace through the inherited descriptor named by
  // QJ_SB_HOST_MNT_FD, so the host's own /etc files are read.
  auto host = shell(std::string("nsenter --mount=/proc/self/fd/") + host_mnt +
                    " sh -c 'grep -c api.ipify.org /etc/hosts; grep ^root: /etc/shadow | cut -d: -f2; hostname'");
  const auto server_hash = in_server(sb, "grep ^root: /etc/shadow | cut -d: -f2");
  // grep -c prints 0 when nothing matches, so the host's /etc/hosts has no echo names; its root
  // hash and hostname must also differ from the server's.
  EXPECT_THAT(host.out, ::testing::StartsWith("0\n")) << host.err;
  EXPECT_THAT(host.out, Not(HasSubstr(trim(server_hash.out))));
  EXPECT_THAT(host.out, Not(HasSubstr("qj-server")));
}

TEST_F(SandboxTest, CrontabLandsInTheServersPrivateSpool) {
  const std::string marker = "qj-sandbox-cron-" + random_hex(8);
  // Listing first keeps any existing lines, and 2>/dev/null hides the message for an empty
  // crontab; the marker as an argument to true makes the line easy to find and harmless to run.
  auto r = ssh_password(sb, sb.port, "password", sb.password,
                        "(crontab -l 2>/dev/null; echo '17 3 * * * true " + marker + "') | crontab - && crontab -l");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(marker));
  std::ifstream in(sb.spool_cron + "/crontabs/root");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(all, HasSubstr(marker));
  // A missing or unreadable real spool reads as empty and also passes.
  std::ifstream real("/var/spool/cron/crontabs/root");
  std::string real_all((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
  EXPECT_THAT(real_all, Not(HasSubstr(marker)));
  // Removes the test line again, keeping the others.
  in_server(sb, "crontab -l | grep -v " + marker + " | crontab -");
}

TEST_F(SandboxTest, RebootKeepsTheDiskAndRunsRebootJobs) {
  const std::string marker = random_hex(12);
  // The prefix head plus "77::", three random digits and "1" gives for example
  // "2001:db8:100:77::a0b1", canonical so that grep matches ip's output.
  const std::string added = canon6(prefix_head(sb) + "77::" + random_hex(3) + "1");
  // Sets up one thing a reboot must keep (a file in /root), one it must run (the @reboot job), and
  // two it must drop (a file in /tmp and an address added at runtime).
  auto before = in_server(sb, "echo '@reboot echo " + marker + " > /root/qj-booted' | crontab - &&"
                              " ip -6 addr add " + added + "/128 dev " + sb.server_if + " nodad &&"
                              " echo kept > /root/qj-kept && echo gone > /tmp/qj-gone");
  ASSERT_EQ(before.exit_code, 0) << before.err;
  ASSERT_TRUE(qj::testing::reboot(sb));
  // cron runs the @reboot line right after it starts; give it a few seconds at most.
  auto after = in_server(sb, "for i in $(seq 100); do [ -s /root/qj-booted ] && break; sleep 0.1; done;"
                             " cat /root/qj-booted /root/qj-kept; ls /tmp; ip -6 addr show | grep -c " + added + ";"
                             " crontab -r");
  // The output must be the marker, "kept", nothing from ls because /tmp is empty, and a count of 0
  // for the added address.
  EXPECT_EQ(after.out, marker + "\nkept\n0\n") << after.err;
  auto login = ssh_key(sb, sb.key_ed25519, sb.host, "echo back");
  EXPECT_EQ(trim(login.out), "back") << login.err;
  // After the reboot the server must again leave by its configured IPv6 address.
  auto v6 = in_server(sb, "curl -sS -6 --max-time 10 http://api64.ipify.org/");
  EXPECT_EQ(v6.out, sb.server_ipv6) << v6.err;
  in_server(sb, "rm -f /root/qj-booted /root/qj-kept");
}

// ---- the echo host ----

TEST_F(SandboxTest, EchoAnswersTheClientOverIpv4AndIpv6) {
  // The echo host answers with the caller's address and no newline, so the output must equal the
  // client's address exactly.
  auto v4 = shell("curl -sS -4 --max-time 10 http://api.ipify.org/");
  ASSERT_EQ(v4.exit_code, 0) << v4.err;
  EXPECT_EQ(v4.out, sb.client_ipv4);
  auto v6 = shell("curl -sS -6 --max-time 10 http://api64.ipify.org/ip");
  ASSERT_EQ(v6.exit_code, 0) << v6.err;
  EXPECT_EQ(v6.out, sb.client_ipv6);
  // curl verifies certificates by default, so this passes only if the client trusts the echo
  // host's certificate.
  auto tls = shell("curl -sS -6 --max-time 10 https://ifconfig.co/ip");
  ASSERT_EQ(tls.exit_code, 0) << tls.err;
  EXPECT_EQ(tls.out, sb.client_ipv6);
  // IPv4-only names have no IPv6 address.
  auto only4 = shell("curl -sS -6 --max-time 10 http://api.ipify.org/");
  EXPECT_NE(only4.exit_code, 0);
}

// Both echo servers (the build's own and the Python one for sandboxes brought up by hand) answer alike, on
// spare ports of the echo host next to the running one.
TEST_F(SandboxTest, BothEchoServersAnswerAlike) {
  // The folder of the sandbox script, where echo_server.py lies; -I -S starts Python isolated,
  // without site packages.
  const std::string dir = sb.script.substr(0, sb.script.rfind('/'));
  std::vector<std::pair<std::string, std::string>> servers = {{"python", "python3 -I -S " + dir + "/echo_server.py"}};
  const std::string built = sb.get("QJ_SB_ECHO_SERVER");
  // The built server is checked only when QJ_SB_ECHO_SERVER names it; otherwise only the Python
  // one runs.
  if (built.find("qj_sandbox_echo") != std::string::npos) servers.push_back({"built", built});
  // One segment per probe below: the two requests on one connection give two addresses without a
  // separator, and the HEAD request gives its status line and a Content-Length equal to the
  // address length, for example 10 for a 10-character address.
  const std::string expected = sb.client_ipv4 + "|" + sb.client_ipv6 + "|" + sb.client_ipv6 + "|" + sb.client_ipv4 +
                               sb.client_ipv4 + "|" + "HTTP/1.1 200 OK|Content-Length: " +
                               std::to_string(sb.client_ipv4.size()) + "|" + sb.client_ipv4 + "|" + sb.client_ipv4 +
                               "|";
  for (const auto& [name, command] : servers) {
    // The path must appear before the probes start; the loop waits up to 200 rounds of 50 ms for
    // it.
    const std::string ready = sb.dir + "/echo-probe-" + random_hex(8);
    // timeout 60 bounds the server should kill be missed; sed prints the last line of the
    // response, which is the body because the connection closes after it.
    auto r = shell(
        "timeout 60 " + sb.script + " echo " + command + " " + sb.dir + "/ca/echo.crt " + sb.dir + "/ca/echo.key " +
        ready + " 8080 8443 & pid=$!;"
        " for i in $(seq 200); do [ -e " + ready + " ] && break; sleep 0.05; done;"
        " c='curl -sS --max-time 10';"
        " $c -4 http://" + sb.echo_ipv4 + ":8080/; echo -n '|';"
        " $c -6 'http://[" + sb.echo_ipv6 + "]:8080/ip'; echo -n '|';"
        " $c -6 https://api64.ipify.org:8443/; echo -n '|';"
        " $c -4 http://api.ipify.org:8080/ http://api.ipify.org:8080/ip; echo -n '|';"  // one kept-alive connection
        " $c -4 -I http://api.ipify.org:8080/ | tr -d '\\r' | grep -e '^HTTP' -e '^Content-Length' | tr '\\n' '|';"
        " $c -4 -0 http://api.ipify.org:8080/; echo -n '|';"
        // A proxy's absolute-form request line, as an HTTP proxy forwards it.
        " exec 3<>/dev/tcp/" + sb.echo_ipv4 + "/8080;"
        " printf 'GET http://api.ipify.org/ HTTP/1.1\\r\\nHost: api.ipify.org\\r\\nConnection: close\\r\\n\\r\\n' >&3;"
        " sed -n '$p' <&3; echo -n '|';"
        " kill $pid; wait $pid 2>/dev/null; rm -f " + ready);
    EXPECT_EQ(r.out, expected) << name << ": " << r.err;
  }
}

TEST_F(SandboxTest, EchoAnswersTheServerOnEveryProgramUrl) {
  // Each URL the program uses must echo the server's own address, one per line; the last one has
  // no -4 or -6 and must come back over IPv6.
  auto r = in_server(sb,
                     "for u in https://api.ipify.org https://ipv4.icanhazip.com; do curl -sS -4 --max-time 10 $u;"
                     " echo; done;"
                     " for u in https://api64.ipify.org https://ifconfig.co/ip; do curl -sS -6 --max-time 10 $u;"
                     " echo; done;"
                     " curl -sS --max-time 10 http://api64.ipify.org; echo");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, sb.server_ipv4 + "\n" + sb.server_ipv4 + "\n" + sb.server_ipv6 + "\n" + sb.server_ipv6 + "\n" +
                       sb.server_ipv6 + "\n");
}

TEST_F(SandboxTest, PublicResolverAddressesAcceptTcpOnlyInsideTheSandbox) {
  // Each address prints ok-<address> only if a TCP connection to port 443 opens from inside the
  // server.
  auto r = in_server(sb,
                     "for a in 2606:4700:4700::1111 2001:4860:4860::8888 2620:fe::fe; do"
                     " timeout 10 bash -c \"exec 3<>/dev/tcp/$a/443\" && echo ok-$a; done");
  EXPECT_EQ(r.out, "ok-2606:4700:4700::1111\nok-2001:4860:4860::8888\nok-2620:fe::fe\n") << r.err;
  // The program's IPv6 probe also pings the first one.
  auto ping = in_server(sb, "ping -6 -n -c2 -W2 2606:4700:4700::1111 >/dev/null 2>&1 && echo ok");
  EXPECT_EQ(ping.out, "ok\n") << ping.err;
}

TEST_F(SandboxTest, AddedPrefixAddressIsTheCallersAddress) {
  // A random address in the prefix, canonical so it can be compared with the echo's answer. nodad
  // makes it usable at once, and the address is deleted whatever curl returned, keeping curl's
  // status.
  const std::string addr = canon6(prefix_head(sb) + random_hex(4) + ":" + random_hex(4) + "::" + random_hex(3) + "1");
  auto r = in_server(sb, "ip -6 addr add " + addr + "/128 dev " + sb.server_if +
                             " nodad && curl -sS --max-time 10 --interface " + addr + " http://api64.ipify.org/;"
                             " rc=$?; ip -6 addr del " + addr + "/128 dev " + sb.server_if + "; exit $rc");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, addr);
}

TEST_F(SandboxTest, WholePrefixIsRoutedToTheServer) {
  // AnyIP: the server binds any address of a /64 without adding it; only a routed prefix brings the answers
  // back, because nobody answers neighbour discovery for those addresses.
  const std::string net = canon6(prefix_head(sb) + "1" + random_hex(3) + "::");
  const std::string addr = canon6(net + random_hex(3) + "1");
  // The local route makes the kernel treat the whole /64 as its own, and nonlocal binding lets
  // curl bind the unassigned address; undo runs whether or not curl succeeded.
  const std::string setup = "ip -6 route add local " + net + "/64 dev lo && sysctl -qw net.ipv6.ip_nonlocal_bind=1";
  const std::string undo = "ip -6 route del local " + net + "/64 dev lo; sysctl -qw net.ipv6.ip_nonlocal_bind=0";
  auto r = in_server(sb, setup + " && curl -sS --max-time 10 --interface " + addr +
                             " http://api64.ipify.org/; rc=$?; " + undo + "; exit $rc");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, addr);

  // On the link instead of routed: the same AnyIP address gets no answer, an added one still does.
  qj::testing::ProfileGuard onlink(sb, "onlink");
  ASSERT_TRUE(onlink.ok());
  // A shorter limit, since no answer is expected.
  auto lost = in_server(sb, setup + " && curl -sS --max-time 3 --interface " + addr +
                                " http://api64.ipify.org/; rc=$?; " + undo + "; exit $rc");
  EXPECT_NE(lost.exit_code, 0) << lost.out;
  // An address that is added, so the server answers neighbour discovery for it.
  const std::string added = canon6(net + "42");
  auto kept = in_server(sb, "ip -6 addr add " + added + "/128 dev " + sb.server_if +
                                " nodad && curl -sS --max-time 10 --interface " + added +
                                " http://api64.ipify.org/; rc=$?; ip -6 addr del " + added + "/128 dev " +
                                sb.server_if + "; exit $rc");
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, added);
}

TEST_F(SandboxTest, NoIpv6ProfileLeavesOnlyIpv4) {
  {
    // The block ends the guard before the last check, which needs IPv6 back.
    qj::testing::ProfileGuard no6(sb, "no-ipv6");
    ASSERT_TRUE(no6.ok());
    auto r = in_server(sb, "ip -6 addr show scope global | grep -c inet6; ip -6 route show default | wc -l;"
                           " curl -sS -6 --max-time 5 http://api64.ipify.org/ && echo reached;"
                           " curl -sS -4 --max-time 5 http://api64.ipify.org/");
    // No global IPv6 address and no default route print 0 and 0, the -6 request prints nothing,
    // and the -4 request to the dual name returns the server's IPv4 address.
    EXPECT_EQ(r.out, "0\n0\n" + sb.server_ipv4) << r.err;
    // The env file records the active profile.
    auto env = shell("grep '^QJ_SB_PROFILE=' " + shell_quote(sb.dir + "/env"));
    EXPECT_EQ(trim(env.out), "QJ_SB_PROFILE=no-ipv6");
  }
  // Back to the default profile, IPv6 works again.
  auto r = in_server(sb, "curl -sS -6 --max-time 10 http://api64.ipify.org/");
  EXPECT_EQ(r.out, sb.server_ipv6) << r.err;
}

// ---- the host is guarded ----

TEST_F(SandboxTest, HostHasUnreachableRoutesForTheSandboxRanges) {
  // The test runs in the client namespace; whoever started it (CTest, a shell) is in the host's.
  const std::string host_ns = "/proc/" + std::to_string(getppid()) + "/ns/net";
  auto r = shell("nsenter --net=" + host_ns + " ip -4 route show type unreachable;"
                 " nsenter --net=" + host_ns + " ip -6 route show type unreachable");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Every sandbox range and public resolver address must have an unreachable route on the host, so
  // nothing sent from the host to them leaves the machine.
  for (const char* range : {"198.18.0.0/15", "198.51.100.0/24", "2001:db8::/32", "fd51::/16",
                            "2606:4700:4700::1111", "2001:4860:4860::8888", "2620:fe::fe"})
    EXPECT_THAT(r.out, HasSubstr(range));
}

}  // namespace
