// The deployment and the management requests through the real program's command line ("--cli install",
// "--cli manage"), in the sandbox's client namespace against the sandbox server, with the built-in scripts
// and executable. What the user reads on standard output is checked, and the proxies are tried from here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "store/json.hpp"
#include "store/records.hpp"

namespace {

namespace sbx = qj::testing;
using Args = std::vector<std::string>;

// The server's local routes over a whole prefix (what an IPv6 set on a routed prefix adds), one a line.
constexpr std::string_view kLoRoutes =
    "ip -6 route show table local type local dev lo | awk '$2 ~ /\\// { print $2 }'";

struct Outcome {
  int code = -1;
  std::string out, err;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class CliDeploy : public sbx::SandboxTest {
 protected:
  Outcome cli(const std::string& action, Args more) {
    Args argv = {"env", "QJ_PASS=" + sb.password, QJ_NERKO_BIN, "--cli", action,
                 "--host", sb.host, "--port", std::to_string(sb.port)};
    argv.insert(argv.end(), more.begin(), more.end());
    sbx::CommandResult r = sbx::run_command(argv, {}, std::chrono::seconds(300));
    return Outcome{r.exit_code, r.out, r.err};
  }

  // The same, but once standard output shows `trigger`, `act` is called with the process id (once); the
  // run then goes on to its end. Both outputs arrive together in `out`.
  Outcome cli_until(const std::string& action, Args more, const std::string& trigger,
                    const std::function<void(pid_t)>& act) {
    Args argv = {"env", "QJ_PASS=" + sb.password, QJ_NERKO_BIN, "--cli", action,
                 "--host", sb.host, "--port", std::to_string(sb.port)};
    argv.insert(argv.end(), more.begin(), more.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // Ctrl-C at a terminal ends the program; a runner that started this test in the background may have
      // passed SIGINT on as ignored, and exec keeps that.
      signal(SIGINT, SIG_DFL);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    Outcome o;
    bool acted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      o.out.append(buf, static_cast<std::size_t>(n));
      if (!acted && has(o.out, trigger)) {
        acted = true;
        act(pid);
      }
    }
    close(fds[0]);
    if (std::chrono::steady_clock::now() >= deadline) kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!acted) ADD_FAILURE() << "never saw " << trigger << "\n" << o.out;
    return o;
  }

  // Waits (at most 60 s) until the server runs no installer any more.
  void wait_installer_gone() {
    for (int i = 0; i < 120; ++i) {
      if (on_server("for p in /proc/[0-9]*; do tr '\\0' ' ' 2>/dev/null < $p/cmdline | grep -q '^timeout 1500 bash' "
                    "&& echo $p; done; true")
              .empty())
        return;
      usleep(500 * 1000);
    }
    ADD_FAILURE() << "the installer still runs";
  }

  // Every proxy of the IPv6 set leaves through its own address, the one on the same line of /root/ip.list.
  void expect_own_exits(std::size_t count) {
    std::istringstream list(on_server("cat /root/3proxy/proxyler.txt")), exits(on_server("cat /root/ip.list"));
    std::string proxy, exit;
    std::size_t n = 0;
    while (std::getline(list, proxy) && std::getline(exits, exit)) {
      ++n;
      EXPECT_EQ(through(proxy, "http://[" + sb.echo_ipv6 + "]/"), exit) << proxy;
    }
    EXPECT_EQ(n, count);
  }

  // What an installation could leave on the server: files, addresses, local routes over a prefix, non-local
  // binding, schedule lines, processes.
  std::string leftovers() {
    return on_server(
        "ls -d /root/3proxy /root/3proxy-ipv4 /root/ip.list /root/ip.list3.sh /root/.qj-crontab /root/.qj-bin "
        "2>/dev/null; ip -6 -o addr show scope global | awk '{print $4}' | grep -v '^" + sb.server_ipv6 +
        "/'; " + std::string(kLoRoutes) + "; grep -v '^0$' /proc/sys/net/ipv6/ip_nonlocal_bind; crontab -l 2>/dev/null | grep '[r]otat.sh'; for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" "
        "= 3proxy ] && echo proc; tr '\\0' ' ' 2>/dev/null < $p/cmdline | grep -q '[r]otat\\.sh' && echo rotat; done; "
        "true");
  }

  // "yes" when the kernel keeps a port out of its choice for outgoing connections, else "no".
  std::string reserved(const std::string& port) {
    return on_server("tr ',' '\\n' < /proc/sys/net/ipv4/ip_local_reserved_ports | awk -F- -v p=" + port +
                     " '{ if ($2 == \"\") $2 = $1; if ($1 <= p + 0 && p + 0 <= $2) f = 1 } END { print f ? \"yes\" : "
                     "\"no\" }'");
  }

  std::string kernel_ports() {
    return on_server("cat /proc/sys/net/ipv4/ip_local_reserved_ports /proc/sys/net/ipv4/ip_local_port_range");
  }

  void reset_server() {
    on_server("for d in /root/3proxy /root/3proxy-ipv4; do [ -f $d/3proxy.pid ] && kill $(cat $d/3proxy.pid); done; "
              "pkill -x 3proxy; rm -rf /root/3proxy /root/3proxy-ipv4 /root/.qj-bin /root/.qj-crontab /root/ip.list*; "
              "crontab -r 2>/dev/null; ip -6 -o addr show scope global | awk '{print $4}' | grep -v '^" +
              sb.server_ipv6 + "/' | sed 's/^/addr del /; s/$/ dev " + sb.server_if +
              "/' | ip -6 -force -batch - 2>/dev/null; " + std::string(kLoRoutes) +
              " | sed 's/^/route del local /; s/$/ dev lo/' | ip -6 -force -batch - 2>/dev/null; "
              "echo 0 > /proc/sys/net/ipv6/ip_nonlocal_bind; echo > /proc/sys/net/ipv4/ip_local_reserved_ports; true");
  }

  // The kernel's share of the IPv6 set: "<addresses of the prefix> <local routes over a prefix> <non-local
  // binding>". The sandbox's default profile routes the prefix to the server, so the set takes one local route
  // and no address.
  std::string kernel_exits() {
    return on_server("echo \"$(ip -6 -o addr show scope global | grep -c ' 2001:db8:100:') $(" + std::string(kLoRoutes) +
                     " | paste -sd,) $(cat /proc/sys/net/ipv6/ip_nonlocal_bind)\"");
  }

  std::string on_server(const std::string& cmd) {
    auto r = sbx::server(sb, cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.err;
    return r.out;
  }

  // The first proxy line of the "[güncelleme] … liste" line, as host:port:user:pass.
  static std::string first_proxy(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\\[güncelleme\\] Ipv[46] liste: \\d+ proxy, ilk satır: ([^\n]*)\n")))
      return {};
    return m[1];
  }

  // The echo host's answer through an HTTP proxy given as host:port:user:pass.
  static std::string through(const std::string& proxy, const std::string& url) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      std::size_t c = proxy.find(':', start);
      f.push_back(proxy.substr(start, c - start));
      start = c == std::string::npos ? proxy.size() : c + 1;
    }
    f.push_back(proxy.substr(std::min(start, proxy.size())));
    std::string cmd = "curl -s -m 10 -x http://" + f[0] + ":" + f[1];
    if (!f[2].empty()) cmd += " -U " + sbx::shell_quote(f[2] + ":" + f[3]);
    return sbx::shell(cmd + " " + sbx::shell_quote(url), std::chrono::seconds(30)).out;
  }
};

qj::DeployForm ipv4_form() {
  qj::DeployForm f;
  f.kind = qj::AddressKind::Ipv4;
  f.port = "20000";
  return f;
}

qj::DeployForm ipv6_form(const std::string& prefix, const std::string& count) {
  qj::DeployForm f;
  f.prefix = prefix;
  f.subnet = "48";
  f.count = count;
  f.disable_firewall = false;
  return f;
}

TEST_F(CliDeploy, InstallBothSetsThenEveryManageRequest) {
  reset_server();
  on_server("iptables -F INPUT; iptables -A INPUT -p tcp --dport 9 -j DROP; rm -f /root/guvenlik-duvari-yedek-*");

  // IPv4 set, fresh server: upload, firewall, list, status, self-test.
  Outcome v4 = cli("install", {"--json", qj::write_deploy_form_json(ipv4_form())});
  ASSERT_EQ(v4.code, 0) << v4.out << v4.err;
  EXPECT_TRUE(has(v4.out, "programın içinden sunucuya yükleniyor…\n3proxy yüklendi ve SHA-256 özeti doğrulandı.\n"))
      << v4.out;
  EXPECT_TRUE(has(v4.out, "\nGüvenlik duvarı kapatıldı (iptables)\n")) << v4.out;
  // What was switched off is kept in a dated file under /root, and the log says where.
  std::smatch saved;
  ASSERT_TRUE(std::regex_search(
      v4.out, saved, std::regex("\nKapatılan kuralların yedeği: (/root/guvenlik-duvari-yedek-\\d{8}-\\d{6}\\.txt)\n")))
      << v4.out;
  const std::string backup = on_server("cat " + saved[1].str());
  EXPECT_TRUE(has(backup, "\n-A INPUT -p tcp -m tcp --dport 9 -j DROP\n")) << backup;
  EXPECT_TRUE(has(backup, "\n## kapatılanlar: iptables\n")) << backup;
  EXPECT_EQ(on_server("iptables -S INPUT"), "-P INPUT ACCEPT\n");
  EXPECT_EQ(on_server("stat -c %a " + saved[1].str()), "600\n");
  EXPECT_TRUE(has(v4.out, "\nÇıkış testi başarılı. Proxy çıkış IP'si: " + sb.server_ipv4 + "\n")) << v4.out;
  EXPECT_TRUE(std::regex_search(v4.out, std::regex("\n\\[güncelleme\\] Ipv4 liste: 1 proxy, ilk satır: " +
                                                   sb.server_ipv4 + ":20000:[^:\n]+:[^:\n]+\n")))
      << v4.out;
  EXPECT_TRUE(std::regex_search(
      v4.out, std::regex("\\[güncelleme\\] kurulum Some\\(Ipv4\\) çalışıyor=true adet=1 meta=\\[[^\n]*\\(\"AUTH\", "
                         "\"proxy1\"\\)[^\n]*\\]\n\\[güncelleme\\] rotasyon=0 uptime=\\d+ ")))
      << v4.out;
  EXPECT_TRUE(v4.out.ends_with("\n=== SONUÇ: Ok(\"Kurulum tamamlandı · 1 proxy\")\n")) << v4.out;
  const std::string p4 = first_proxy(v4.out);
  EXPECT_EQ(through(p4, "http://" + sb.echo_ipv4 + "/"), sb.server_ipv4);

  // A prefix that is not the server's stops before anything is changed.
  Outcome wrong = cli("install", {"--json", qj::write_deploy_form_json(ipv6_form("2001:db8:3", "5"))});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(wrong.out.ends_with("\n=== SONUÇ: Failed(\"Girdiğiniz prefix (2001:db8:3/48) sunucunuzdaki IPv6 "
                                  "adresleriyle uyuşmuyor. Sunucudaki adres: " +
                                  sb.server_ipv6 + " — bu adresi prefix alanına yapıştırarak tekrar deneyin.\")\n"))
      << wrong.out;

  // IPv6 set: the staged executable is reused, every proxy exits through the prefix.
  Outcome v6 = cli("install", {"--json", qj::write_deploy_form_json(ipv6_form("2001:db8:100", "20"))});
  ASSERT_EQ(v6.code, 0) << v6.out << v6.err;
  EXPECT_TRUE(has(v6.out, "sunucuda hazır, yeniden yüklenmedi.\n")) << v6.out;
  EXPECT_FALSE(has(v6.out, "yükleniyor")) << v6.out;
  EXPECT_TRUE(std::regex_search(v6.out, std::regex("\nÇıkış testi başarılı\\. Proxy çıkış IP'si: 2001:db8:100:")))
      << v6.out;
  EXPECT_TRUE(has(v6.out, "\n[güncelleme] Ipv6 liste: 20 proxy, ilk satır: ")) << v6.out;
  EXPECT_TRUE(has(v6.out, "[güncelleme] kurulum Some(Ipv6) çalışıyor=true adet=20 meta=[")) << v6.out;
  EXPECT_TRUE(has(v6.out, "[güncelleme] kurulum Some(Ipv4) çalışıyor=true adet=1 meta=[")) << v6.out;
  EXPECT_TRUE(v6.out.ends_with("\n=== SONUÇ: Ok(\"Kurulum tamamlandı · 20 proxy\")\n")) << v6.out;
  EXPECT_TRUE(through(first_proxy(v6.out), "http://[" + sb.echo_ipv6 + "]/").starts_with("2001:db8:100:"));

  // Every --manage name, on the set it belongs to; the result line is the whole verdict.
  struct Case {
    std::string kind, manage, result;
  };
  const std::string extra = sb.server_ipv4_extra.at(0);
  const Case cases[] = {
      {"ipv4", "auth_manual:ali:Gizli.123", "Ok(\"Kimlik doğrulama: Tek kullanıcı/şifre · 1 proxy\")"},
      {"ipv4", "auth_none", "Ok(\"Kimlik doğrulama: Şifresiz · 1 proxy\")"},
      {"ipv4", "auth_random", "Ok(\"Kimlik doğrulama: Rastgele kullanıcı/şifre · 1 proxy\")"},
      {"ipv4", "regen_pass", "Ok(\"Şifreleri yenile · 1 proxy\")"},
      {"ipv4", "wl_add:198.51.100.2,198.51.100.3",
       "Failed(\"Beyaz liste yalnızca IP beyaz listesi ile kurulan sette kullanılır; bu set Rastgele "
       "kullanıcı/şifre ile çalışıyor. Değişiklik yapılmadı.\")"},
      {"ipv4", "wl_clear", "Ok(\"Beyaz listeyi temizle · 1 proxy\")"},
      {"ipv4", "addip:" + extra, "Ok(\"IP ekle: " + extra + " · 2 proxy\")"},
      {"ipv4", "del:1", "Ok(\"Son 1 proxy sil · 1 proxy\")"},
      {"ipv4", "port:21000", "Ok(\"Başlangıç portu: 21000 · 1 proxy\")"},
      {"ipv4", "log_on", "Ok(\"Log kaydı aç · 1 proxy\")"},
      {"ipv4", "log_on", "Ok(\"Log kaydı açık\")"},
      {"ipv4", "log_off", "Ok(\"Log kaydı kapat · 1 proxy\")"},
      {"ipv4", "log_off", "Ok(\"Log kaydı kapalı\")"},
      {"ipv6", "add:5", "Ok(\"5 proxy ekle · 25 proxy\")"},
      {"ipv6", "del:3", "Ok(\"Son 3 proxy sil · 22 proxy\")"},
      {"ipv6", "rot_on:7", "Ok(\"Rotasyon: 7 dakikada bir · 22 proxy\")"},
      {"ipv6", "rot_now", "Ok(\"Şimdi rotasyon yap · 22 proxy\")"},
      {"ipv6", "rot_off", "Ok(\"Rotasyonu kapat · 22 proxy\")"},
      // Values the script refuses: each fails with the script's own reason and changes nothing.
      {"ipv4", "del:1", "Failed(\"En fazla 0 proxy silinebilir (en az bir proxy kalmalı)\")"},
      {"ipv6", "del:999", "Failed(\"En fazla 21 proxy silinebilir (en az bir proxy kalmalı)\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manage);
    Outcome m = cli("manage", {"--kind", c.kind, "--manage", c.manage});
    const bool refused = c.result.starts_with("Failed");
    EXPECT_EQ(m.code, refused ? 1 : 0) << m.out << m.err;
    EXPECT_TRUE(m.out.ends_with("\n=== SONUÇ: " + c.result + "\n")) << m.out;
    if (refused) {
      EXPECT_FALSE(has(m.out, "[güncelleme]")) << m.out;  // nothing was changed, nothing is reported
      EXPECT_FALSE(has(m.out, "[1/")) << m.out;          // the installer never started
      continue;
    }
    if (!has(c.result, " proxy\"")) continue;  // the log switch already in place: nothing read back
    EXPECT_TRUE(has(m.out, c.kind == "ipv4" ? "[güncelleme] Ipv4 liste: " : "[güncelleme] Ipv6 liste: ")) << m.out;
    EXPECT_TRUE(has(m.out, "[güncelleme] rotasyon=")) << m.out;
  }
  // Values the command line cannot read as meant, and requests the set does not have, end with the usage
  // code before anything connects: no log, no result line, the sets untouched.
  const std::string sets_before = on_server(
      "cat /root/3proxy/.meta /root/3proxy/proxyler.txt "
      "/root/3proxy-ipv4/.meta /root/3proxy-ipv4/proxyler.txt; crontab -l");
  const Case usage[] = {
      {"ipv4", "port:80", "Port 1025-65000 arası olmalı"},
      {"ipv6", "port:-1", "\"-1\" bir sayı değil"},
      {"ipv6", "port:1e4", "\"1e4\" bir sayı değil"},
      {"ipv6", "bogus:1", "bilinmeyen istek adı \"bogus\""},
      {"ipv6", "del:-1", "\"-1\" bir sayı değil"},
      {"ipv6", "rot_on:-1", "\"-1\" bir sayı değil"},
      {"ipv6", "add:0", "Eklenecek proxy sayısı 1-100000 olmalı"},
      {"ipv6", "rot_on:0", "Rotasyon aralığı 1-60 dakika olmalı"},
      {"ipv6", "addip:" + extra, "IPv6 setinde IP ekleme yok"},
      {"ipv4", "addip:127.0.0.1", "geri döngü (loopback) adresi"},
      {"ipv4", "addip:10.0.0.7", "özel ağ adresi"},
      {"ipv4", "rot_on:10", "IPv4 setinde adres rotasyonu yok"},
      {"ipv4", "rot_now", "IPv4 setinde adres rotasyonu yok"},
      {"ipv4", "wl_add:", "Beyaz liste için en az bir IP girin"},
      {"ipv4", "wl_add:198.51.100.2;198.51.100.3", "Geçersiz IP: 198.51.100.2;198.51.100.3"},
      {"ipv4", "auth_manual:a:Gizli.123", "Kullanıcı adı 2-32 karakter olmalı"},
      {"ipv6", "auth_manual:ali:Giz li", "Şifre 3-48 karakter olmalı"},
  };
  for (const Case& c : usage) {
    SCOPED_TRACE(c.manage);
    Outcome m = cli("manage", {"--kind", c.kind, "--manage", c.manage});
    EXPECT_EQ(m.code, 2) << m.out << m.err;
    EXPECT_EQ(m.out, "");
    EXPECT_TRUE(m.err.starts_with("--manage ")) << m.err;
    EXPECT_TRUE(has(m.err, c.result)) << m.err;
  }
  EXPECT_EQ(on_server("cat /root/3proxy/.meta /root/3proxy/proxyler.txt /root/3proxy-ipv4/.meta "
                      "/root/3proxy-ipv4/proxyler.txt; crontab -l"),
            sets_before);
  // An address the server does not have is known only there: its script refuses it, and nothing changes.
  Outcome foreign = cli("manage", {"--kind", "ipv4", "--manage", "addip:198.18.77.77"});
  EXPECT_EQ(foreign.code, 1) << foreign.out;
  EXPECT_TRUE(foreign.out.ends_with("\n=== SONUÇ: Failed(\"198.18.77.77 bu sunucunun bir adresi değil\")\n"))
      << foreign.out;

  // What the requests left behind: random credentials last, the new start port, the log off again, no
  // whitelist.
  const std::string meta = on_server("cat /root/3proxy-ipv4/.meta");
  EXPECT_TRUE(has(meta, "AUTH=proxy1")) << meta;
  EXPECT_TRUE(has(meta, "PORT=21000")) << meta;
  EXPECT_FALSE(has(meta, "LOG=on")) << meta;
  EXPECT_FALSE(has(meta, "WHITELIST=")) << meta;
  EXPECT_EQ(on_server("wc -l < /root/3proxy/proxyler.txt"), "22\n");

  // Each removal gives back the ports its set reserved, and only those.
  const std::string port6 = on_server("grep -m1 '^PORT=' /root/3proxy/.meta | cut -d= -f2 | tr -d '\\n'");
  EXPECT_EQ(reserved(port6) + reserved("21000"), "yes\nyes\n");
  Outcome rm4 = cli("action", {"--action", "uninstall", "--kind", "ipv4"});
  EXPECT_EQ(rm4.code, 0) << rm4.out;
  EXPECT_EQ(reserved(port6) + reserved("21000"), "yes\nno\n");
  Outcome rm6 = cli("action", {"--action", "uninstall"});
  EXPECT_EQ(rm6.code, 0) << rm6.out;
  EXPECT_EQ(on_server("cat /proc/sys/net/ipv4/ip_local_reserved_ports"), "\n");
}

// "Durdur" holds on a set with one-minute rotation: the rotation run, the timer's tick and a management
// change leave it stopped (the rotation run is started here rather than waited for), "Şimdi rotasyon yap"
// says why it does nothing, and "Başlat" brings the set back with its rotation. cron in the server is held
// meanwhile: a rotation of its own at the turn of a minute would change the exits under the checks.
TEST_F(CliDeploy, StoppedSetStaysStoppedUntilStart) {
  reset_server();
  on_server("pkill -STOP -x cron");
  struct CronBack {
    std::function<void()> go_on;
    ~CronBack() { go_on(); }
  } cron_back{[this] { on_server("crontab -r 2>/dev/null; pkill -CONT -x cron; true"); }};
  qj::DeployForm form = ipv6_form("2001:db8:100", "3");
  form.rotation = true;
  form.rotation_min = "1";
  form.selftest = false;
  Outcome v6 = cli("install", {"--json", qj::write_deploy_form_json(form)});
  ASSERT_EQ(v6.code, 0) << v6.out << v6.err;
  EXPECT_EQ(on_server("crontab -l | grep -c '^\\*/1 .*/root/3proxy/rotat.sh rotate'"), "1\n");

  auto running = [&] {
    return on_server("for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = 3proxy ] && echo x; done; true");
  };
  Outcome stop = cli("action", {"--action", "stop"});
  ASSERT_EQ(stop.code, 0) << stop.out;
  EXPECT_TRUE(stop.out.ends_with("\n=== SONUÇ: Ok(\"Proxy servisi durdurulmuş\")\n")) << stop.out;
  EXPECT_EQ(on_server("test -f /root/3proxy/.stopped && echo kayıtlı"), "kayıtlı\n");
  const std::string exits = on_server("cat /root/ip.list");

  on_server("/root/3proxy/rotat.sh rotate >/dev/null 2>&1; /root/3proxy/rotat.sh timer >/dev/null 2>&1; true");
  EXPECT_EQ(running(), "");
  EXPECT_EQ(on_server("cat /root/ip.list"), exits);

  Outcome now = cli("manage", {"--manage", "rot_now"});
  EXPECT_EQ(now.code, 1) << now.out;
  EXPECT_TRUE(
      now.out.ends_with("\n=== SONUÇ: Failed(\"Proxy servisi durdurulmuş; rotasyon yapılmadı. Önce "
                        "\\\"Başlat\\\" ile açın\")\n"))
      << now.out;
  Outcome renew = cli("manage", {"--manage", "regen_pass"});
  EXPECT_EQ(renew.code, 0) << renew.out;
  EXPECT_TRUE(has(renew.out, "⚠ Proxy servisi durdurulmuş; değişiklik \"Başlat\" ile devreye girer\n")) << renew.out;
  EXPECT_TRUE(has(renew.out, "[güncelleme] kurulum Some(Ipv6) çalışıyor=false adet=3 ")) << renew.out;
  EXPECT_EQ(running(), "");

  Outcome start = cli("action", {"--action", "start"});
  ASSERT_EQ(start.code, 0) << start.out;
  EXPECT_TRUE(start.out.ends_with("\n=== SONUÇ: Ok(\"Proxy servisi çalışıyor\")\n")) << start.out;
  EXPECT_EQ(on_server("ls /root/3proxy/.stopped 2>/dev/null; true"), "");
  expect_own_exits(3);
  on_server("/root/3proxy/rotat.sh rotate >/dev/null 2>&1; true");
  EXPECT_NE(on_server("cat /root/ip.list"), exits);
  expect_own_exits(3);

  Outcome rm6 = cli("action", {"--action", "uninstall"});
  EXPECT_EQ(rm6.code, 0) << rm6.out;
  EXPECT_EQ(leftovers(), "");
}

// A working IPv6 set survives a deployment that the server refuses, one that the user breaks off (the
// command line ends on Ctrl-C) and one whose connection the server loses, each at a point where the new
// set is being built; the status keeps telling the truth, and the next deployment and the removal leave
// nothing behind.
TEST_F(CliDeploy, RefusedCancelledAndCutDeploymentsKeepTheWorkingSet) {
  reset_server();
  const std::string kernel0 = kernel_ports();
  Outcome first = cli("install", {"--json", qj::write_deploy_form_json(ipv6_form("2001:db8:100", "30"))});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  expect_own_exits(30);
  const std::string working = "[güncelleme] kurulum Some(Ipv6) çalışıyor=true adet=30 meta=[";
  auto still_working = [&](const std::string& what) {
    SCOPED_TRACE(what);
    Outcome st = cli("status", {});
    EXPECT_EQ(st.code, 0) << st.out;
    EXPECT_TRUE(has(st.out, working)) << st.out;
    EXPECT_TRUE(has(st.out, "[güncelleme] Ipv6 liste: 30 proxy, ilk satır: ")) << st.out;
    expect_own_exits(30);
  };

  // More proxies than the free ports: the installer says so before it changes anything.
  Outcome refused = cli("install", {"--json", qj::write_deploy_form_json(ipv6_form("2001:db8:100", "70000"))});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(std::regex_search(refused.out, std::regex("✗ HATA: En fazla \\d+ proxy kurulabilir"))) << refused.out;
  EXPECT_TRUE(has(refused.out, "[güncelleme] Ipv6 liste: 30 proxy, ilk satır: ")) << refused.out;
  // The result is the script's own first reason, and says that the working set was left as it was.
  EXPECT_TRUE(std::regex_search(refused.out, std::regex("\n=== SONUÇ: Failed\\(\"En fazla \\d+ proxy kurulabilir "
                                                        "\\(\\d+-65535 arası boş port sayısı\\); istenen: 70000\\. "
                                                        "Çalışan kurulum değiştirilmedi\\.\"\\)\n$")))
      << refused.out;
  EXPECT_TRUE(has(refused.out, "[güncelleme] kurulum Some(Ipv6) çalışıyor=true adet=30 meta=[")) << refused.out;
  still_working("refused");

  // Broken off at several points: before the installer, and while the new set's addresses are added.
  // For the latter the installer is held still on the server once its new addresses are listed, so that
  // the break lands there however busy the machine is; it then goes on and finds nobody listening.
  const std::string hold =
      "for i in $(seq 3000); do t=$(pgrep -o -f '^timeout 1500 bash'); [ -n \"$t\" ] && break; sleep 0.05; done; "
      "b=$(pgrep -o -P \"$t\"); for i in $(seq 6000); do [ /root/3proxy/.new/ip.list -nt /tmp/qj-cut-stamp ] && "
      "break; sleep 0.02; done; kill -STOP $b && echo $b > /tmp/qj-cut-held; true";
  const std::string release = "sleep 1; kill -CONT $(cat /tmp/qj-cut-held); rm -f /tmp/qj-cut-held; true";
  enum class Cut { CtrlCBefore, CtrlCDuring, LinkLostDuring };
  for (Cut c : {Cut::CtrlCBefore, Cut::CtrlCDuring, Cut::LinkLostDuring}) {
    SCOPED_TRACE(static_cast<int>(c));
    on_server("touch /tmp/qj-cut-stamp");
    // The watch starts before the deployment: started only once the installer runs, it could come too late
    // on a fast or busy machine, when the installer has already switched to the new set.
    std::future<std::string> held;
    if (c != Cut::CtrlCBefore)
      held = std::async(std::launch::async, [&] {
        auto r = sbx::server(sb, hold, {}, std::chrono::seconds(300));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
      });
    Outcome cut = cli_until(
        "install", {"--json", qj::write_deploy_form_json(ipv6_form("2001:db8:100", "2000"))},
        c == Cut::CtrlCBefore ? "Bağlantı başarılı." : "Kurulum başlatılıyor", [&](pid_t pid) {
          if (held.valid()) held.get();  // the installer now stands still, its new addresses listed
          if (c != Cut::LinkLostDuring) {
            kill(pid, SIGINT);
            return;
          }
          // The session's own sshd process above the installer: the connection ends as on a lost link,
          // the listening sshd stays.
          on_server("p=$(cat /tmp/qj-cut-held); while [ -n \"$p\" ] && [ \"$p\" != 1 ]; do "
                    "case \"$(cat /proc/$p/comm)\" in sshd*) kill -9 $p; break;; esac; "
                    "p=$(awk '{print $4}' /proc/$p/stat 2>/dev/null); done; " + release);
        });
    if (c == Cut::CtrlCDuring) on_server(release);
    EXPECT_NE(cut.code, 0) << cut.out;
    EXPECT_FALSE(has(cut.out, "KURULUM BAŞARILI")) << cut.out;
    wait_installer_gone();
    still_working("cut");
  }

  // The next deployment takes over what the broken ones left; the removal then leaves nothing.
  Outcome next = cli("install", {"--json", qj::write_deploy_form_json(ipv6_form("2001:db8:100", "20"))});
  ASSERT_EQ(next.code, 0) << next.out;
  EXPECT_EQ(kernel_exits(), "1 2001:db8:100::/48 1\n");
  expect_own_exits(20);
  Outcome removed = cli("action", {"--action", "uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.out;
  // A background removal of old addresses that the removal took over may take a moment to end.
  std::string left = leftovers();
  for (int i = 0; i < 60 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    left = leftovers();
  }
  EXPECT_EQ(left, "");
  EXPECT_EQ(kernel_ports(), kernel0);
}

// What a re-deployment installs is the set's own executable, the one the log names, whatever the staging
// folder holds. And a new set whose daemon does not start (here: a port that another program holds,
// hidden from the installer's port check) gives way to the old set: it comes back whole and answers
// through its own exits, the job fails with the reason, and the list and status sent are the old set's.
TEST_F(CliDeploy, StagedCopyIsNotTrustedAndANewSetThatDoesNotStartGivesWay) {
  reset_server();
  struct Case {
    const char* what;
    qj::DeployForm first, second, third;
    std::string dir, grab;  // the set's folder; the port that the third deployment's last proxy gets
  };
  qj::DeployForm v4_three = ipv4_form();
  v4_three.ipv4 = sb.server_ipv4 + "," + sb.server_ipv4_extra.at(0) + "," + sb.server_ipv4_extra.at(1);
  Case cases[] = {
      {"IPv6", ipv6_form("2001:db8:100", "5"), ipv6_form("2001:db8:100", "6"), ipv6_form("2001:db8:100", "8"),
       "/root/3proxy", "10007"},
      {"IPv4", ipv4_form(), ipv4_form(), v4_three, "/root/3proxy-ipv4", "20002"},
  };
  for (Case& c : cases)
    for (qj::DeployForm* f : {&c.first, &c.second, &c.third}) {
      f->selftest = false;
      f->disable_firewall = false;
    }
  // The server's "ss" leaves out the grabbed port's listener, as if it had been opened after the check.
  const auto ss = sbx::server(sb, "mkdir -p /usr/local/bin && cat > /usr/local/bin/ss && chmod 755 /usr/local/bin/ss",
                              "#!/bin/bash\n/usr/bin/ss \"$@\" | awk -v p=\":$(cat /root/.qj-test-grab 2>/dev/null)\" "
                              "'{ n = split($4, a, \":\"); if (\":\" a[n] != p) print }'\n");
  ASSERT_EQ(ss.exit_code, 0) << ss.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool v4 = c.first.kind == qj::AddressKind::Ipv4;
    Outcome first = cli("install", {"--json", qj::write_deploy_form_json(c.first)});
    ASSERT_EQ(first.code, 0) << first.out;
    const std::string own = on_server("sha256sum " + c.dir + "/bin/3proxy | cut -d' ' -f1");
    on_server("printf 'bozuk\\n' > /root/.qj-bin/3proxy; chmod 755 /root/.qj-bin/3proxy");
    Outcome second = cli("install", {"--json", qj::write_deploy_form_json(c.second)});
    ASSERT_EQ(second.code, 0) << second.out;
    EXPECT_TRUE(has(second.out, "\n3proxy bu kurulum klasöründe zaten var; mevcut dosya kullanılacak.\n"))
        << second.out;
    EXPECT_EQ(on_server("sha256sum " + c.dir + "/bin/3proxy | cut -d' ' -f1"), own);
    const std::size_t count = v4 ? 1 : 6;
    if (!v4) expect_own_exits(count);
    const std::string list = on_server("cat " + c.dir + "/proxyler.txt");
    const std::string before = on_server("cat " + c.dir + "/.meta; cat /root/ip.list 2>/dev/null; crontab -l");
    const std::string kernel = kernel_ports() + kernel_exits();

    on_server("echo " + c.grab +
              " > /root/.qj-test-grab; setsid python3 -c 'import socket, time; "
              "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"0.0.0.0\", " +
              c.grab +
              ")); s.listen(); time.sleep(600)' </dev/null >/dev/null 2>&1 & echo $! > /root/.qj-test-grab.pid");
    Outcome third = cli("install", {"--json", qj::write_deploy_form_json(c.third)});
    on_server("kill $(cat /root/.qj-test-grab.pid); rm -f /root/.qj-test-grab /root/.qj-test-grab.pid");
    EXPECT_EQ(third.code, 1) << third.out;
    EXPECT_TRUE(has(third.out, "\n✓ Önceki kurulum geri yüklendi ve çalışıyor\n")) << third.out;
    EXPECT_TRUE(
        std::regex_search(third.out, std::regex("\n=== SONUÇ: Failed\\(\"Yeni kurulum başlatılamadı: [^\n]*" + c.grab +
                                                "[^\n]*\\. Çalışan kurulum değiştirilmedi\\.\"\\)\n$")))
        << third.out;
    // What the window keeps is the old list, and the status says the old set runs.
    EXPECT_TRUE(has(third.out, std::string("[güncelleme] ") + (v4 ? "Ipv4" : "Ipv6") +
                                   " liste: " + std::to_string(count) +
                                   " proxy, ilk satır: " + list.substr(0, list.find('\n')) + "\n"))
        << third.out;
    EXPECT_TRUE(has(third.out, std::string("[güncelleme] kurulum Some(") + (v4 ? "Ipv4" : "Ipv6") +
                                   ") çalışıyor=true adet=" + std::to_string(count) + " meta=["))
        << third.out;
    EXPECT_EQ(on_server("cat " + c.dir + "/proxyler.txt"), list);
    EXPECT_EQ(on_server("cat " + c.dir + "/.meta; cat /root/ip.list 2>/dev/null; crontab -l"), before);
    EXPECT_EQ(kernel_ports() + kernel_exits(), kernel);
    EXPECT_EQ(on_server("ls -d " + c.dir + "/.old " + c.dir + "/.new 2>/dev/null; true"), "");
    if (v4) {
      EXPECT_EQ(through(first_proxy(third.out), "http://" + sb.echo_ipv4 + "/"), sb.server_ipv4);
    } else {
      expect_own_exits(count);
    }
  }
  on_server("rm -f /usr/local/bin/ss");
}

// The whitelist requests do what the Management tab says they do. A set that lets in only 198.51.100.77:
// adding this client lets it in; clearing the list makes the set open (no credentials) instead of letting
// nobody in, which the server's own address, never listed, shows; adding to an open set is refused.
TEST_F(CliDeploy, WhitelistAddAndClear) {
  on_server("for d in /root/3proxy /root/3proxy-ipv4; do [ -f $d/3proxy.pid ] && kill $(cat $d/3proxy.pid); done; "
            "pkill -x 3proxy; rm -rf /root/3proxy-ipv4; true");
  qj::DeployForm form = ipv4_form();
  form.auth = qj::ProxyAuth::Whitelist;
  form.auth_ips = "198.51.100.77";
  form.selftest = false;
  form.disable_firewall = false;
  Outcome v4 = cli("install", {"--json", qj::write_deploy_form_json(form)});
  ASSERT_EQ(v4.code, 0) << v4.out << v4.err;
  const std::string proxy = first_proxy(v4.out);
  ASSERT_EQ(proxy, sb.server_ipv4 + ":20000") << v4.out;
  const std::string echo = "http://" + sb.echo_ipv4 + "/";
  // From the server itself, through its own proxy: the source is the server's address.
  const std::string from_server = "curl -s -m 10 -x http://" + proxy + " " + echo + "; true";
  EXPECT_NE(through(proxy, echo), sb.server_ipv4);
  EXPECT_NE(on_server(from_server), sb.server_ipv4);

  Outcome add = cli("manage", {"--kind", "ipv4", "--manage", "wl_add:" + sb.client_ipv4});
  EXPECT_EQ(add.code, 0) << add.out;
  EXPECT_TRUE(add.out.ends_with("\n=== SONUÇ: Ok(\"Beyaz listeye IP ekle · 1 proxy\")\n")) << add.out;
  EXPECT_TRUE(has(on_server("cat /root/3proxy-ipv4/.meta"), "\nWHITELIST=198.51.100.77," + sb.client_ipv4 + "\n"));
  EXPECT_EQ(through(proxy, echo), sb.server_ipv4);
  EXPECT_NE(on_server(from_server), sb.server_ipv4);

  Outcome clear = cli("manage", {"--kind", "ipv4", "--manage", "wl_clear"});
  EXPECT_EQ(clear.code, 0) << clear.out;
  EXPECT_TRUE(clear.out.ends_with("\n=== SONUÇ: Ok(\"Beyaz listeyi temizle · 1 proxy\")\n")) << clear.out;
  const std::string meta = on_server("cat /root/3proxy-ipv4/.meta");
  EXPECT_TRUE(has(meta, "AUTH=proxy3")) << meta;
  EXPECT_FALSE(has(meta, "WHITELIST=")) << meta;
  EXPECT_EQ(through(proxy, echo), sb.server_ipv4);
  EXPECT_EQ(on_server(from_server), sb.server_ipv4);

  Outcome again = cli("manage", {"--kind", "ipv4", "--manage", "wl_add:198.51.100.77"});
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_TRUE(again.out.ends_with("\n=== SONUÇ: Failed(\"Beyaz liste yalnızca IP beyaz listesi ile kurulan sette "
                                  "kullanılır; bu set Şifresiz ile çalışıyor. Değişiklik yapılmadı.\")\n"))
      << again.out;
  EXPECT_TRUE(has(on_server("cat /root/3proxy-ipv4/.meta"), "AUTH=proxy3"));
  on_server("kill $(cat /root/3proxy-ipv4/3proxy.pid) 2>/dev/null; rm -rf /root/3proxy-ipv4; true");
}

// A typed value with a line break would become two menu answers: refused before any job starts.
TEST_F(CliDeploy, LineBreakInAManageValueIsRefused) {
  for (const std::string& value : {std::string("addip:198.18.1.9\n1"), std::string("auth_manual:ali:x\ny"),
                                   std::string("wl_add:198.51.100.2\r,1.2.3.4")}) {
    Outcome m = cli("manage", {"--kind", "ipv4", "--manage", value});
    EXPECT_EQ(m.code, 2) << value;
    EXPECT_EQ(m.out, "") << value;
    EXPECT_FALSE(m.err.empty()) << value;
  }
}

}  // namespace
