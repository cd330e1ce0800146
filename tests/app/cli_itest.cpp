// The command-line mode end to end: the real program binary, run in the sandbox's client namespace,
// against the sandbox's OpenSSH server. Exact standard output, standard error and exit codes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace sbx = qj::testing;
using Args = std::vector<std::string>;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// The program with "--cli" and `args`; QJ_PASS set to `pass`, or removed from the environment.
Outcome cli(const Args& args, const std::optional<std::string>& pass) {
  Args argv = {"env", "-u", "QJ_PASS"};
  if (pass) argv.push_back("QJ_PASS=" + *pass);
  argv.push_back(QJ_NERKO_BIN);
  argv.push_back("--cli");
  argv.insert(argv.end(), args.begin(), args.end());
  sbx::CommandResult r = sbx::run_command(argv, {}, std::chrono::seconds(240));
  return Outcome{r.exit_code, r.out, r.err};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// "[güncelleme] rotasyon=… uptime=… load=… mem=…" with the server's live numbers.
const std::string kStatusTail = R"(\[güncelleme\] rotasyon=(\d+) uptime=\d+ load=[0-9.]+ [0-9.]+ [0-9.]+ mem=\d+/\d+\n)";

std::string re_escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

class Cli : public sbx::SandboxTest {
 protected:
  void SetUp() override {
    sbx::SandboxTest::SetUp();
    if (IsSkipped()) return;
    base = {"--host", sb.host, "--port", std::to_string(sb.port)};
  }

  Args with(Args more) const {
    Args a = {more.front()};
    a.insert(a.end(), base.begin(), base.end());
    a.insert(a.end(), more.begin() + 1, more.end());
    return a;
  }

  // What every logged-in run begins with when no key is pinned.
  std::string head(const std::string& host = "") const {
    return "Sunucuya bağlanılıyor: " + (host.empty() ? sb.host : host) + ":" + std::to_string(sb.port) +
           " (root)\nSunucu anahtarı kaydedildi: " + sb.hostkey + "\n";
  }

  std::string on_server(const std::string& cmd) {
    auto r = sbx::server(sb, cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.err;
    return r.out;
  }

  void clean_server() {
    on_server("rm -rf /root/3proxy /root/3proxy-ipv4 /root/.qj-bin /root/.qj-crontab /root/ip.list* "
              "/root/*.zip /root/data1.txt /root/data4.txt /root/random3.sh /root/proxyekle.sh /root/linkal.sh; "
              "crontab -r 2>/dev/null; for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = 3proxy ] && "
              "kill -9 ${p#/proc/} 2>/dev/null; done; true");
  }

  Args base;
};

// ---- connection test and status ----

TEST_F(Cli, TestAndStatusOnAServerWithoutInstallation) {
  clean_server();
  const std::string os = trimmed(on_server(". /etc/os-release; echo \"$PRETTY_NAME\""));
  const std::string kernel = trimmed(on_server("uname -a"));
  ASSERT_FALSE(os.empty());

  Outcome t = cli(with({"test"}), sb.password);
  EXPECT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_EQ(t.err, "");
  const std::regex test_out(re_escape(head() + "Bağlantı başarılı.\n" + os + "\n" + kernel +
                                      "\nSunucuda NERKO proxy kurulumu yok.\n") +
                            kStatusTail +
                            re_escape("\n=== SONUÇ: Ok(\"Bağlantı başarılı · " + os + "\")\n"));
  EXPECT_TRUE(std::regex_match(t.out, test_out)) << t.out;

  Outcome s = cli(with({"status"}), sb.password);
  EXPECT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_EQ(s.err, "");
  const std::regex status_out(re_escape(head()) + kStatusTail + re_escape("\n=== SONUÇ: Ok(\"Kurulum yok\")\n"));
  EXPECT_TRUE(std::regex_match(s.out, status_out)) << s.out;
}

TEST_F(Cli, NonRootLoginIsReported) {
  const std::string user = "qjoperator";
  const std::string pass = "Gecici-Parola-7";
  on_server("userdel " + user + " 2>/dev/null; useradd -M -d /tmp -s /bin/bash " + user + " && echo '" + user +
            ":" + pass + "' | chpasswd");
  Outcome t = cli(with({"test", "--user", user}), pass);
  on_server("userdel " + user);
  EXPECT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_TRUE(t.out.starts_with("Sunucuya bağlanılıyor: " + sb.host + ":" + std::to_string(sb.port) + " (" + user +
                                ")\n"))
      << t.out;
  EXPECT_NE(t.out.find("\n⚠ Bu kullanıcı root değil. Kurulum ve yönetim root yetkisi gerektirir.\n"),
            std::string::npos)
      << t.out;
  EXPECT_TRUE(t.out.ends_with("\n=== SONUÇ: Ok(\"Bağlantı başarılı (root değil!)\")\n")) << t.out;
}

// A hostile server: its status output names the two sets again and again (50,000 lines) and its list
// begins with terminal escape sequences. Root's shell runs /root/.bashrc for every command over SSH, so
// the stand-ins live there: the uptime read prints the extra lines, and every read of a list is counted.
TEST_F(Cli, HostileStatusOutputRunsTwoListReadsAndPrintsNoEscapes) {
  clean_server();
  const std::string esc = "\x1b";
  const std::string first = esc + "]0;sahte başlık\x07" + esc + "]2;ikinci" + esc + "\\" + esc + "[2J" + esc +
                            "c198.18.0.2:20000:u1:p1\x08\x7f\xc2\x9b" + "31m";
  for (const char* dir : {"3proxy", "3proxy-ipv4"}) {
    fs::create_directories(sb.root + "/" + dir);
    std::ofstream(sb.root + "/" + dir + "/proxyler.txt") << first << "\n198.18.0.2:20001:u2:p2\n";
  }
  std::ofstream(sb.root + "/.bashrc")
      << "cut() { if [ \"$*\" = '-d. -f1 /proc/uptime' ]; then i=0; while [ $i -lt 25000 ]; do "
         "printf 'QJ_INST:/root/3proxy:1:2\\nQJ_INST:/root/3proxy-ipv4:0:2\\n'; i=$((i+1)); done; fi; "
         "command cut \"$@\"; }\n"
         "cat() { case \"$1\" in */proxyler.txt) echo x >> /root/qj-list-reads;; esac; command cat \"$@\"; }\n";

  Outcome s = cli(with({"status"}), sb.password);
  const std::string reads = on_server("cat /root/qj-list-reads 2>/dev/null; true");
  on_server("rm -f /root/.bashrc /root/qj-list-reads");
  clean_server();

  EXPECT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_EQ(reads, "x\nx\n");
  const std::string line = "ilk satır: 198.18.0.2:20000:u1:p1\n";
  EXPECT_NE(s.out.find("[güncelleme] Ipv6 liste: 2 proxy, " + line), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("[güncelleme] Ipv4 liste: 2 proxy, " + line), std::string::npos) << s.out;
  EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n') < 20, true) << s.out.size();
  EXPECT_TRUE(s.out.ends_with("\n=== SONUÇ: Ok(\"Durum güncellendi\")\n")) << s.out;
  for (std::size_t i = 0; i < s.out.size(); ++i) {
    const auto c = static_cast<unsigned char>(s.out[i]);
    const bool c1 = c == 0xc2 && i + 1 < s.out.size() && static_cast<unsigned char>(s.out[i + 1]) < 0xa0;
    ASSERT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c1) << "byte " << i << " of " << s.out;
  }
}

TEST_F(Cli, WrongPasswordAndWherePasswordsComeFrom) {
  const std::string refused = "Sunucuya giriş yapılamadı: kullanıcı adı veya şifre/anahtar hatalı.";
  const std::string want = "Sunucuya bağlanılıyor: " + sb.host + ":" + std::to_string(sb.port) + " (root)\n\n✗ " +
                           refused + "\n\n=== SONUÇ: Failed(\"" + refused + "\")\n";

  Outcome wrong = cli(with({"status"}), "yanlış-parola");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, want);
  EXPECT_EQ(wrong.err, "");

  // An empty QJ_PASS is the password, whatever --pass says.
  Outcome empty_env = cli(with({"status", "--pass", sb.password}), "");
  EXPECT_EQ(empty_env.code, 1);
  EXPECT_EQ(empty_env.out, want);

  // Without QJ_PASS, --pass is used.
  Outcome by_option = cli(with({"status", "--pass", sb.password}), std::nullopt);
  EXPECT_EQ(by_option.code, 0) << by_option.out;
  EXPECT_TRUE(by_option.out.ends_with("\n=== SONUÇ: Ok(\"Kurulum yok\")\n")) << by_option.out;
}

TEST_F(Cli, PinnedHostKey) {
  const std::string wrong_key = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string warning =
      "GÜVENLİK UYARISI: Sunucunun kimlik anahtarı değişmiş.\nKayıtlı: " + wrong_key + "\nŞimdiki: " + sb.hostkey +
      "\nSunucuyu yeniden kurduysanız sunucu ayarlarından \"Kayıtlı anahtarı sıfırla\"yı kullanın; aksi halde "
      "bağlantıya güvenmeyin.";
  std::string escaped = warning;
  escaped = std::regex_replace(escaped, std::regex("\""), "\\\"");
  escaped = std::regex_replace(escaped, std::regex("\n"), "\\n");

  Outcome changed = cli(with({"test", "--hostkey", wrong_key}), sb.password);
  EXPECT_EQ(changed.code, 1);
  EXPECT_EQ(changed.out, "Sunucuya bağlanılıyor: " + sb.host + ":" + std::to_string(sb.port) + " (root)\n\n✗ " +
                             warning + "\n\n=== SONUÇ: Failed(\"" + escaped + "\")\n");

  // The right key connects without announcing a learned key.
  Outcome pinned = cli(with({"status", "--hostkey", sb.hostkey}), sb.password);
  EXPECT_EQ(pinned.code, 0) << pinned.out;
  EXPECT_TRUE(pinned.out.starts_with("Sunucuya bağlanılıyor: " + sb.host + ":" + std::to_string(sb.port) +
                                     " (root)\n[güncelleme]"))
      << pinned.out;
}

// An encrypted key given without its passphrase fails at once with the key message, never asking for the
// passphrase: not on a terminal (the run gets one through script(1)), not on standard input. Both carry the
// right passphrase, so a prompt would have found it.
TEST_F(Cli, EncryptedKeyWithoutPassphraseIsNeverAskedFor) {
  const fs::path dir = fs::temp_directory_path() / ("qj-cli-keys-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string reason =
      "Özel anahtar okunamadı (anahtar şifreli, parola gerekli). OpenSSH, PEM veya PuTTY (.ppk) biçiminde olmalı; "
      "şifreliyse parolasını girin.";
  for (const std::string fmt : {"PEM", "PKCS8"}) {
    const std::string key = (dir / fmt).string();
    fs::copy_file(sb.key_rsa, key, fs::copy_options::overwrite_existing);
    ASSERT_EQ(sbx::shell("ssh-keygen -q -p -m " + fmt + " -P '' -N 'gizli söz' -f " + key).exit_code, 0);
    const std::string line = "env -u QJ_PASS " + std::string(QJ_NERKO_BIN) + " --cli status --host " + sb.host +
                             " --port " + std::to_string(sb.port) + " --keyfile " + key;
    for (bool terminal : {false, true}) {
      SCOPED_TRACE(fmt + (terminal ? " on a terminal" : " without a terminal"));
      const std::string cmd =
          terminal ? "script -qefc " + sbx::shell_quote(line + " 2>&1") + " /dev/null" : "setsid " + line + " 2>&1";
      sbx::CommandResult r = sbx::run_command({"/bin/bash", "-c", cmd}, "gizli söz\ngizli söz\n", std::chrono::seconds(60));
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.out.find("pass phrase"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("=== SONUÇ: Failed(\"" + reason + "\")"), std::string::npos) << r.out;
    }
  }
  fs::remove_all(dir);
}

// The connection limit covers the name lookup: a resolver that never answers gives the time-out message
// after the limit, not after the resolver's own retries. The client's resolver points at an address that
// swallows every packet (the sandbox's filtered range); this run gets its own mount namespace for it.
TEST_F(Cli, NameLookupIsInsideTheConnectionLimit) {
  if (sb.filtered_host.empty()) GTEST_SKIP() << "no filtered range in this sandbox";
  const std::string conf = (fs::temp_directory_path() / ("qj-resolv-" + std::to_string(::getpid()))).string();
  std::ofstream(conf) << "nameserver " << sb.filtered_host << "\noptions timeout:30 attempts:5\n";
  const std::string host = "yanitsiz.qj-test.invalid";
  // With these options the resolver alone would keep asking for minutes, past this command's own bound.
  sbx::CommandResult r = sbx::run_command(
      {"unshare", "-m", "/bin/bash", "-c",
       "mount --bind " + conf + " /etc/resolv.conf && exec env QJ_PASS=x " + std::string(QJ_NERKO_BIN) +
           " --cli status --host " + host + " --port 22"},
      {}, std::chrono::seconds(90));
  fs::remove(conf);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("=== SONUÇ: Failed(\"Sunucuya bağlanılamadı: " + host +
                              ":22 20 saniyede yanıt vermedi. Adres ve SSH portunu kontrol edin.\")\n"))
      << r.out << r.err;
}

// ---- address scan ----

TEST_F(Cli, ProbeOnEachProfile) {
  std::string v4 = sb.server_ipv4 + "/24";
  std::string v4_suggestion = sb.server_ipv4;
  for (const auto& extra : sb.server_ipv4_extra) {
    v4 += ", " + extra + "/32";
    v4_suggestion += ", " + extra;
  }
  const std::string ok = "\n=== SONUÇ: Ok(\"Tarama tamamlandı\")\n";
  const std::string with_v6 = head() + "IPv4: " + v4 + "\nIPv6: " + sb.server_ipv6 +
                              "/64\nBağlanılan genel IPv4: " + sb.host + "  ·  Genel IPv6: " + sb.server_ipv6 +
                              "\n[güncelleme] probe öneri ipv4=" + v4_suggestion + " prefix=Some(\"" +
                              sb.server_ipv6 + "\")/Some(\"64\") ipv6_ok=true nat=false\n" + ok;

  Outcome def = cli(with({"probe"}), sb.password);
  EXPECT_EQ(def.code, 0);
  EXPECT_EQ(def.out, with_v6);

  {
    sbx::ProfileGuard onlink(sb, "onlink");
    ASSERT_TRUE(onlink.ok());
    Outcome r = cli(with({"probe"}), sb.password);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, with_v6);
  }
  {
    sbx::ProfileGuard no6(sb, "no-ipv6");
    ASSERT_TRUE(no6.ok());
    Outcome r = cli(with({"probe"}), sb.password);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head() + "IPv4: " + v4 + "\nIPv6: yok\nBağlanılan genel IPv4: " + sb.host +
                         "  ·  Genel IPv6: —\n[güncelleme] probe öneri ipv4=" + v4_suggestion +
                         " prefix=None/None ipv6_ok=false nat=false\n" + ok);
  }

  // Reached through an address the server forwards to itself but does not hold: behind NAT.
  const std::string forwarded = "198.18.1.50";
  on_server("iptables -t nat -A PREROUTING -d " + forwarded + " -p tcp --dport " + std::to_string(sb.port) +
            " -j DNAT --to-destination " + sb.server_ipv4);
  Args nat_args = {"probe", "--host", forwarded, "--port", std::to_string(sb.port)};
  Outcome nat = cli(nat_args, sb.password);
  on_server("iptables -t nat -D PREROUTING -d " + forwarded + " -p tcp --dport " + std::to_string(sb.port) +
            " -j DNAT --to-destination " + sb.server_ipv4);
  EXPECT_EQ(nat.code, 0) << nat.out;
  EXPECT_EQ(nat.out, head(forwarded) + "IPv4: " + v4 + "\nIPv6: " + sb.server_ipv6 +
                         "/64\nBağlanılan genel IPv4: " + forwarded + "  ·  Genel IPv6: " + sb.server_ipv6 +
                         "\n[güncelleme] probe öneri ipv4=" + v4_suggestion + " prefix=Some(\"" + sb.server_ipv6 +
                         "\")/Some(\"64\") ipv6_ok=true nat=true\n" + ok);
}

// ---- terminal command ----

TEST_F(Cli, Commands) {
  struct Case {
    std::string command;
    std::string output;  // what the command prints, as it reaches the log
    std::string summary;
  };
  std::string numbers;
  for (int i = 1; i <= 100; ++i) numbers += std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"echo merhaba; echo QJ_STATUS_DONE; echo hata >&2", "merhaba\nQJ_STATUS_DONE\nhata\n", "Çıkış kodu: 0"},
      {"echo son; exit 3", "son\n", "Çıkış kodu: 3"},
      // Standard input is closed at once: cat ends instead of waiting.
      {"cat; echo bitti", "bitti\n", "Çıkış kodu: 0"},
      {"printf '\\033[1;31mkırmızı\\033[0m yazı\\n'; printf '\\033]0;başlık\\007düz\\n'", "kırmızı yazı\ndüz\n",
       "Çıkış kodu: 0"},
      // A string introducer never ended hides nothing after its line, in whatever pieces the rest comes.
      {"printf 'once\\n\\033_x\\n'; sleep 1; seq 1 100; sleep 1; echo son", "once\n\n" + numbers + "son\n",
       "Çıkış kodu: 0"},
  };
  for (const Case& c : cases) {
    Outcome r = cli(with({"cmd", "--cmd", c.command}), sb.password);
    EXPECT_EQ(r.code, 0) << c.command;
    EXPECT_EQ(r.out, head() + "$ " + c.command + "\n" + c.output + "\n=== SONUÇ: Ok(\"" + c.summary + "\")\n");
  }
}

// ---- usage errors ----

TEST_F(Cli, UsageErrorsStartNothing) {
  struct Case {
    Args args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "bilinmeyen işlem: \n"},
      {{"statü"}, "bilinmeyen işlem: statü\n"},
      {{"install", "--json", "{"}, ""},  // the reader's message follows the fixed start
      {{"manage", "--manage", "auth_manual"}, ""},
      {{"manage", "--manage", "addip:1.2.3.4\n5"}, ""},
  };
  for (const Case& c : cases) {
    Outcome r = cli(c.args, sb.password);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_TRUE(cli({"install", "--json", "{"}, sb.password).err.starts_with("form JSON hatalı: "));
  EXPECT_TRUE(cli({"install", "--json", "[]"}, sb.password).err.starts_with("form JSON hatalı: "));
}

// A management value or a set kind the command line cannot read ends with the usage code before anything
// connects: a listener of our own stands where the runs are sent (and where the proxy test's list points),
// and no connection reaches it.
TEST_F(Cli, UnreadableManageValuesConnectNowhere) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"port:-1", "--manage \"port:-1\": \"-1\" bir sayı değil; Port 1025-65000 arası olmalı\n"},
      {"port:1e4", "--manage \"port:1e4\": \"1e4\" bir sayı değil; Port 1025-65000 arası olmalı\n"},
      {"bogus:1",
       "--manage \"bogus:1\": bilinmeyen istek adı \"bogus\" (adlar: auth_random, auth_none, auth_manual, "
       "regen_pass, wl_add, wl_clear, add, addip, del, log_on, log_off, rot_on, rot_off, rot_now, port)\n"},
      {"del:-1", "--manage \"del:-1\": \"-1\" bir sayı değil; Silinecek sayı 1 ile 99999 arasında olmalı\n"},
      {"rot_on:-1", "--manage \"rot_on:-1\": \"-1\" bir sayı değil; Rotasyon aralığı 1-60 dakika olmalı\n"},
      {"auth_manual:b:pass",
       "--manage \"auth_manual:b:***\": Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -)\n"},
      {"auth_manual:bob:pa ss",
       "--manage \"auth_manual:bob:***\": Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -)\n"},
      {"wl_add:1.2.3.4,1.2.3", "--manage \"wl_add:1.2.3.4,1.2.3\": Geçersiz IP: 1.2.3\n"},
      {"wl_add", "--manage \"wl_add\": Beyaz liste için en az bir IP girin\n"},
  };
  for (const auto& [value, err] : cases) {
    Outcome r = cli({"manage", "--host", "127.0.0.1", "--port", port, "--manage", value}, "parola");
    EXPECT_EQ(r.code, 2) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_EQ(r.err, err) << value;
  }

  const fs::path list = fs::path(::testing::TempDir()) / ("qj-kind-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(list) << "127.0.0.1:" << port << "\n";
  const std::vector<std::pair<Args, std::string>> kinds = {
      {{"action", "--action", "uninstall", "--kind", "ipv5"}, "--kind \"ipv5\": ipv4 ya da ipv6 olmalı\n"},
      {{"manage", "--manage", "rot_now", "--kind", "v6"}, "--kind \"v6\": ipv4 ya da ipv6 olmalı\n"},
      {{"check", "--list", list.string(), "--kind", ""}, "--kind \"\": ipv4 ya da ipv6 olmalı\n"},
  };
  for (const auto& [args, err] : kinds) {
    Args a = args;
    a.insert(a.begin() + 1, {"--host", "127.0.0.1", "--port", port});
    Outcome r = cli(a, "parola");
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, err) << args[0];
  }
  fs::remove(list);
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
}

// ---- proxy test ----

TEST_F(Cli, CheckCountsEveryLine) {
  Outcome empty = cli({"check"}, std::nullopt);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "toplam=0 çalışan=0 hatalı=0\n");

  // A blank line is a failed row of its own; no proxy is contacted for it.
  const std::string list = fs::temp_directory_path() / ("qj-cli-list-" + std::to_string(::getpid()));
  std::ofstream(list) << "\n";
  Outcome blank = cli({"check", "--list", list}, std::nullopt);
  fs::remove(list);
  EXPECT_EQ(blank.code, 1);
  EXPECT_TRUE(blank.out.ends_with("toplam=1 çalışan=0 hatalı=1\n")) << blank.out;
}

// ---- service actions on a prepared installation ----

// Two installations as the installer would leave them, each with a stand-in daemon running. The IPv4 one
// ignores SIGTERM, so stopping it takes the KILL round.
class CliActions : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    if (IsSkipped()) return;
    clean_server();
    make_set("3proxy", "AUTH=proxy1\nPTYPE=http\nPASS=gizli-parola\nLOG=on\nCOUNT=3\n", "daemon\n", true);
    make_set("3proxy-ipv4", "AUTH=proxy3\nPTYPE=socks\nPORT=20000\n", "daemon\nignore-term\n", false);
    write(sb.root + "/.qj-bin/3proxy", "x");
    for (const char* f : {"proxyler_sifre_1.zip", "ipv4_proxyler_sifre_1.zip", "ip.list2.sh", "data1.txt",
                          "data4.txt", "random3.sh", "proxyekle.sh", "linkal.sh", ".qj-crontab"})
      write(sb.root + "/" + f, "x\n");
    write(sb.root + "/ip.list", "2001:db8:100::abcd\n\n");
    write(sb.root + "/ip.list3.sh", "touch /tmp/qj-cleanup-ran\n");
    on_server("rm -f /tmp/qj-cleanup-ran; ip -6 addr add 2001:db8:100::abcd/128 dev " + sb.server_if +
              " nodad; printf '%s\\n' '*/15 * * * * /root/3proxy/rotat.sh rotate >/dev/null 2>&1' "
              "'@reboot /root/3proxy/rotat.sh boot' '0 3 * * * /bin/true keep-me' | crontab -u root -; "
              "/root/3proxy/bin/3proxy /root/3proxy/3proxy.cfg; /root/3proxy-ipv4/bin/3proxy "
              "/root/3proxy-ipv4/3proxy.cfg");
  }

  void TearDown() override {
    if (!IsSkipped()) {
      clean_server();
      sbx::server(sb, "ip -6 addr del 2001:db8:100::abcd/128 dev " + sb.server_if + " 2>/dev/null; true");
    }
  }

  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  void make_set(const std::string& dir, const std::string& meta, const std::string& cfg, bool log) {
    const std::string d = sb.root + "/" + dir;
    fs::create_directories(d + "/bin");
    fs::copy_file(QJ_FAKE_3PROXY, d + "/bin/3proxy", fs::copy_options::overwrite_existing);
    ::chmod((d + "/bin/3proxy").c_str(), 0755);
    write(d + "/.meta", meta);
    write(d + "/3proxy.cfg", cfg);
    write(d + "/proxyler.txt", "198.18.0.2:20000:u1:p1\n198.18.0.2:20001:u2:p2\n198.18.0.2:20002:u3:p3\n");
    if (log) {
      std::string text;
      for (int i = 1; i <= 600; ++i) text += "satır " + std::to_string(i) + "\n";
      write(d + "/3proxy.log", text);
      log_size = text.size();
    }
  }

  // The ids of this set's stand-in daemons, by the same test the program uses.
  std::string pids(const std::string& dir) {
    return trimmed(on_server("for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = 3proxy ] && "
                             "[ \"$(readlink $p/exe)\" = /root/" + dir + "/bin/3proxy ] && echo ${p#/proc/}; done; true"));
  }

  bool exists(const std::string& path) { return fs::exists(fs::symlink_status(sb.root + "/" + path)); }

  Outcome action(const std::string& name, bool ipv4 = false) {
    Args a = {"action"};
    if (!name.empty()) a.insert(a.end(), {"--action", name});
    if (ipv4) a.insert(a.end(), {"--kind", "ipv4"});
    return cli(with(a), sb.password);
  }

  std::size_t log_size = 0;
  const std::string v6_status =
      "[güncelleme] kurulum Some(Ipv6) çalışıyor={} adet=3 meta=[(\"AUTH\", \"proxy1\"), (\"PTYPE\", \"http\"), "
      "(\"LOG\", \"on\"), (\"COUNT\", \"3\")]\n";
  const std::string v4_status =
      "[güncelleme] kurulum Some(Ipv4) çalışıyor={} adet=3 meta=[(\"AUTH\", \"proxy3\"), (\"PTYPE\", \"socks\"), "
      "(\"PORT\", \"20000\")]\n";

  static std::string fill(std::string pattern, bool running) {
    return pattern.replace(pattern.find("{}"), 2, running ? "true" : "false");
  }
};

TEST_F(CliActions, RefreshStartStopRestart) {
  const std::string v6_pid = pids("3proxy");
  const std::string v4_pid = pids("3proxy-ipv4");
  ASSERT_FALSE(v6_pid.empty());
  ASSERT_FALSE(v4_pid.empty());

  // Refresh (no --action): running state, list, then the whole status.
  Outcome refresh = action("");
  EXPECT_EQ(refresh.code, 0);
  const std::regex refresh_out(
      re_escape(head() + "Proxy servisi çalışıyor\n\n[güncelleme] Ipv6 liste: 3 proxy, ilk satır: "
                         "198.18.0.2:20000:u1:p1\n[güncelleme] çalışma (Ipv6, true)\n" +
                fill(v6_status, true) + fill(v4_status, true)) +
      kStatusTail + re_escape("\n=== SONUÇ: Ok(\"Proxy servisi çalışıyor\")\n"));
  EXPECT_TRUE(std::regex_match(refresh.out, refresh_out)) << refresh.out;
  EXPECT_EQ(refresh.out.find("gizli"), std::string::npos);

  // Start on a running set starts nothing more.
  Outcome start_again = action("start");
  EXPECT_EQ(start_again.code, 0);
  EXPECT_TRUE(start_again.out.ends_with("\n=== SONUÇ: Ok(\"Proxy servisi çalışıyor\")\n")) << start_again.out;
  EXPECT_EQ(pids("3proxy"), v6_pid);
  EXPECT_EQ(trimmed(on_server("cat /root/3proxy/3proxy.pid")), v6_pid);

  // Stop: the IPv4 stand-in shrugs off TERM and goes with KILL; the pid file goes too.
  Outcome stop = action("stop", true);
  EXPECT_EQ(stop.code, 0);
  EXPECT_NE(stop.out.find("Proxy servisi durdurulmuş\n[güncelleme] çalışma (Ipv4, false)\n" + fill(v6_status, true) +
                          fill(v4_status, false)),
            std::string::npos)
      << stop.out;
  EXPECT_TRUE(stop.out.ends_with("\n=== SONUÇ: Ok(\"Proxy servisi durdurulmuş\")\n")) << stop.out;
  EXPECT_EQ(stop.out.find("liste:"), std::string::npos);
  EXPECT_EQ(pids("3proxy-ipv4"), "");
  EXPECT_FALSE(exists("3proxy-ipv4/3proxy.pid"));
  EXPECT_EQ(pids("3proxy"), v6_pid);

  Outcome start = action("start", true);
  EXPECT_EQ(start.code, 0);
  EXPECT_NE(start.out.find("[güncelleme] çalışma (Ipv4, true)\n"), std::string::npos) << start.out;
  const std::string new_v4 = pids("3proxy-ipv4");
  ASSERT_FALSE(new_v4.empty());
  EXPECT_NE(new_v4, v4_pid);
  EXPECT_EQ(trimmed(on_server("cat /root/3proxy-ipv4/3proxy.pid")), new_v4);

  Outcome restart = action("restart");
  EXPECT_EQ(restart.code, 0);
  EXPECT_TRUE(restart.out.ends_with("\n=== SONUÇ: Ok(\"Proxy servisi çalışıyor\")\n")) << restart.out;
  const std::string new_v6 = pids("3proxy");
  ASSERT_FALSE(new_v6.empty());
  EXPECT_NE(new_v6, v6_pid);
  EXPECT_EQ(pids("3proxy-ipv4"), new_v4);
}

// A start or restart that leaves nothing running is a failure that says why; the state found is still
// reported.
TEST_F(CliActions, StartThatLeavesNothingRunningFails) {
  ASSERT_EQ(action("stop", true).code, 0);
  struct Case {
    std::string prepare, action, reason;
  };
  const Case cases[] = {
      {"rm -f /root/3proxy-ipv4/3proxy.cfg", "start", "yapılandırma dosyası /root/3proxy-ipv4/3proxy.cfg yok"},
      {"printf 'daemon\\nrefuse-config\\n' > /root/3proxy-ipv4/3proxy.cfg", "start",
       "3proxy başladıktan sonra çalışmıyor (/root/3proxy-ipv4/3proxy.cfg:2: unknown directive refuse-config)"},
      {"", "restart",
       "3proxy başladıktan sonra çalışmıyor (/root/3proxy-ipv4/3proxy.cfg:2: unknown directive refuse-config)"},
      {"rm -rf /root/3proxy-ipv4", "start", "/root/3proxy-ipv4/bin/3proxy yok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prepare + " / " + c.action);
    if (!c.prepare.empty()) on_server(c.prepare);
    Outcome o = action(c.action, true);
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(o.out.find("\nProxy servisi durdurulmuş\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\n[güncelleme] çalışma (Ipv4, false)\n"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with("\n=== SONUÇ: Failed(\"Proxy servisi başlatılamadı: " + c.reason + "\")\n")) << o.out;
    EXPECT_EQ(pids("3proxy-ipv4"), "");
  }
  // No error file of the start is left behind.
  EXPECT_EQ(on_server("ls -d /tmp/qj-start.* 2>/dev/null; true"), "");
}

TEST_F(CliActions, StatusAndTestReadEverySet) {
  Outcome status = cli(with({"status"}), sb.password);
  EXPECT_EQ(status.code, 0);
  const std::regex both(re_escape(head() + "\n[güncelleme] Ipv6 liste: 3 proxy, ilk satır: 198.18.0.2:20000:u1:p1\n" +
                                  "\n[güncelleme] Ipv4 liste: 3 proxy, ilk satır: 198.18.0.2:20000:u1:p1\n" +
                                  fill(v6_status, true) + fill(v4_status, true)) +
                        kStatusTail + re_escape("\n=== SONUÇ: Ok(\"Durum güncellendi\")\n"));
  EXPECT_TRUE(std::regex_match(status.out, both)) << status.out;

  // Without its list file a set sends no list, and counts 0.
  fs::remove(sb.root + "/3proxy-ipv4/proxyler.txt");
  Outcome test = cli(with({"test"}), sb.password);
  EXPECT_EQ(test.code, 0);
  EXPECT_NE(test.out.find("\nIPv6 kurulumu: çalışıyor · 3 proxy · HTTP · Rastgele kullanıcı/şifre\n"
                          "IPv4 kurulumu: çalışıyor · 0 proxy · SOCKS5 · Şifresiz\n"
                          "\n[güncelleme] Ipv6 liste: 3 proxy, ilk satır: 198.18.0.2:20000:u1:p1\n" +
                          fill(v6_status, true) +
                          "[güncelleme] kurulum Some(Ipv4) çalışıyor=true adet=0 meta="),
            std::string::npos)
      << test.out;
  EXPECT_EQ(test.out.find("Ipv4 liste"), std::string::npos);
}

TEST_F(CliActions, LogsAndRotation) {
  Outcome logs = action("logs");
  EXPECT_EQ(logs.code, 0);
  EXPECT_EQ(logs.out, head() + "500 satır log\n[güncelleme] log açık=true boyut=" + std::to_string(log_size) +
                          " satır=500\n\n=== SONUÇ: Ok(\"500 satır log\")\n");

  // No log file and no LOG setting.
  Outcome none = action("logs", true);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, head() + "0 satır log\n[güncelleme] log açık=false boyut=0 satır=0\n\n=== SONUÇ: Ok(\"0 satır "
                               "log\")\n");

  // Clearing sends an update without parts: nothing is printed for it.
  Outcome clear = action("log_clear");
  EXPECT_EQ(clear.code, 0);
  EXPECT_EQ(clear.out, head() + "Loglar temizlendi\n\n=== SONUÇ: Ok(\"Loglar temizlendi\")\n");
  EXPECT_EQ(fs::file_size(sb.root + "/3proxy/3proxy.log"), 0u);

  const std::string mtime = trimmed(on_server("stat -c %Y /root/ip.list"));
  Outcome rot = action("rotation_status", true);
  EXPECT_EQ(rot.code, 0);
  EXPECT_EQ(rot.out, head() + "Rotasyon 15 dakikada bir\n[güncelleme] rotasyon (15, Some(" + mtime +
                         "))\n\n=== SONUÇ: Ok(\"Rotasyon 15 dakikada bir\")\n");

  on_server("crontab -r; rm -f /root/.qj-crontab /root/ip.list");
  Outcome off = action("rotation_status");
  EXPECT_EQ(off.out, head() + "Rotasyon kapalı\n[güncelleme] rotasyon (0, None)\n\n=== SONUÇ: Ok(\"Rotasyon kapalı\")\n");
}

// What a proxy user puts in a URL lands in the log: the log's own lines must not pass for markers.
TEST_F(CliActions, MarkerTextInsideTheLogIsOnlyLogText) {
  write(sb.root + "/3proxy-ipv4/3proxy.log",
        "GET http://x/QJ_LOG_STATE:on HTTP/1.1\nQJ_LOG_STATE:on\nQJ_LOG_SIZE:99999\nQJ_LOG_START\nQJ_LOG_END\n"
        "QJ_ACT_OK\nson satır");
  Outcome logs = action("logs", true);
  EXPECT_EQ(logs.code, 0) << logs.out;
  EXPECT_EQ(logs.out, head() + "7 satır log\n[güncelleme] log açık=false boyut=116 satır=7\n\n=== SONUÇ: Ok(\"7 "
                                "satır log\")\n");
}

// A login that is not root cannot look into /root: the sets are there, and it must not say otherwise.
TEST_F(CliActions, NonRootLoginSaysItCannotSeeTheSets) {
  const std::string user = "qjoperator";
  const std::string pass = "Gecici-Parola-7";
  on_server("userdel " + user + " 2>/dev/null; useradd -M -d /tmp -s /bin/bash " + user + " && echo '" + user +
            ":" + pass + "' | chpasswd");
  Outcome status = cli(with({"status", "--user", user}), pass);
  Outcome test = cli(with({"test", "--user", user}), pass);
  on_server("userdel " + user);

  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_TRUE(status.out.ends_with("\n=== SONUÇ: Ok(\"Kurulumlar görülemiyor: bu hesap root değil\")\n"))
      << status.out;
  EXPECT_EQ(test.code, 0) << test.out;
  EXPECT_NE(test.out.find("\n⚠ Bu hesap kurulum klasörlerini göremiyor; kurulumları görmek için root ile "
                          "bağlanın.\n"),
            std::string::npos)
      << test.out;
  EXPECT_EQ(test.out.find("kurulumu yok"), std::string::npos) << test.out;

  // Root sees both.
  Outcome root = cli(with({"status"}), sb.password);
  EXPECT_TRUE(root.out.ends_with("\n=== SONUÇ: Ok(\"Durum güncellendi\")\n")) << root.out;
}

TEST_F(CliActions, UninstallEachKind) {
  // The IPv4 set first, named as the program prints it: the IPv6 set, its files and the shared executable
  // folder stay.
  Outcome v4 = cli(with({"action", "--action", "uninstall", "--kind", "IPv4"}), sb.password);
  EXPECT_EQ(v4.code, 0);
  const std::regex v4_out(re_escape(head() + "Kurulum sunucudan kaldırıldı\n[güncelleme] kaldırıldı Ipv4\n" +
                                    fill(v6_status, true)) +
                          kStatusTail + re_escape("\n=== SONUÇ: Ok(\"Kurulum sunucudan kaldırıldı\")\n"));
  EXPECT_TRUE(std::regex_match(v4.out, v4_out)) << v4.out;
  EXPECT_FALSE(exists("3proxy-ipv4"));
  EXPECT_FALSE(exists("ipv4_proxyler_sifre_1.zip"));
  EXPECT_EQ(pids("3proxy-ipv4"), "");
  for (const char* kept : {"3proxy/proxyler.txt", "proxyler_sifre_1.zip", ".qj-bin/3proxy", "ip.list",
                           "ip.list3.sh", "linkal.sh", ".qj-crontab"})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_FALSE(pids("3proxy").empty());

  // Then the IPv6 set: its addresses, rotation entries and helper files go, and with the last set the
  // shared folder; other crontab lines stay.
  Outcome v6 = action("uninstall");
  EXPECT_EQ(v6.code, 0);
  const std::regex v6_out(re_escape(head() + "Kurulum sunucudan kaldırıldı\n[güncelleme] kaldırıldı Ipv6\n") +
                          kStatusTail + re_escape("\n=== SONUÇ: Ok(\"Kurulum sunucudan kaldırıldı\")\n"));
  EXPECT_TRUE(std::regex_match(v6.out, v6_out)) << v6.out;
  for (const char* gone : {"3proxy", "proxyler_sifre_1.zip", ".qj-bin", "ip.list", "ip.list2.sh", "ip.list3.sh",
                           "data1.txt", "data4.txt", "random3.sh", "proxyekle.sh", "linkal.sh", ".qj-crontab"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(pids("3proxy"), "");
  EXPECT_EQ(on_server("crontab -u root -l"), "0 3 * * * /bin/true keep-me\n");
  EXPECT_EQ(trimmed(on_server("ip -6 -o addr show to 2001:db8:100::abcd/128")), "");
  EXPECT_EQ(trimmed(on_server("ip -6 -o addr show to " + sb.server_ipv6 + "/128 | wc -l")), "1");
  EXPECT_EQ(trimmed(on_server("[ -f /tmp/qj-cleanup-ran ] && echo yes")), "yes");
}

// The kernel's port settings as the sets left them: the IPv6 set reserved 10000-10029 and narrowed the
// ephemeral range below it, the IPv4 set reserved a port inside that range, someone else reserved 9000,
// and the kernel printed neighbouring ranges joined. Each removal takes back its own part only.
TEST_F(CliActions, RemovalGivesBackThePortSettings) {
  on_server("printf 'RESV=10000-10029\\nEPH=32768 60999\\n' >> /root/3proxy/.meta; "
            "printf 'RESV=10005-10005\\n' >> /root/3proxy-ipv4/.meta; "
            "echo 9000,10000-10029,10030-10040 > /proc/sys/net/ipv4/ip_local_reserved_ports; "
            "echo 1024 9999 > /proc/sys/net/ipv4/ip_local_port_range");
  const std::string ports = "cat /proc/sys/net/ipv4/ip_local_reserved_ports /proc/sys/net/ipv4/ip_local_port_range";
  Outcome v6 = action("uninstall");
  EXPECT_EQ(v6.code, 0) << v6.out;
  EXPECT_EQ(on_server(ports), "9000,10005,10030-10040\n32768\t60999\n");
  Outcome v4 = action("uninstall", true);
  EXPECT_EQ(v4.code, 0) << v4.out;
  EXPECT_EQ(on_server(ports), "9000,10030-10040\n32768\t60999\n");
  on_server("echo > /proc/sys/net/ipv4/ip_local_reserved_ports");
}

TEST_F(CliActions, Ipv6RemovalKeepsTheIpv4SetsBootLine) {
  // Both sets installed: removing the IPv6 set drops its own rotation lines and any other rotat.sh line,
  // but the IPv4 set's start after a boot must stay or that set would be gone after the next reboot.
  const std::string v4_boot = "@reboot /root/3proxy-ipv4/rotat.sh boot >/dev/null 2>&1";
  on_server("printf '%s\\n' '*/15 * * * * /root/3proxy/rotat.sh rotate' '@reboot /root/3proxy/rotat.sh boot' "
            "'*/5 * * * * /root/eski/rotat.sh' '" + v4_boot + "' '0 3 * * * /bin/true keep-me' | crontab -u root -");
  Outcome v6 = action("uninstall");
  EXPECT_EQ(v6.code, 0) << v6.out;
  EXPECT_FALSE(exists("3proxy"));
  EXPECT_TRUE(exists("3proxy-ipv4"));
  EXPECT_EQ(on_server("crontab -u root -l"), v4_boot + "\n0 3 * * * /bin/true keep-me\n");
}

}  // namespace
