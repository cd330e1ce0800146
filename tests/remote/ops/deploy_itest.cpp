// Deployment, executable upload and management against the sandbox server, with the built-in scripts and
// proxy executable. The proxies are then tried from the client namespace through the echo host.
//
// The tests share one server and run in file order: uploads on a clean server, an IPv4 set (with a firewall
// to switch off), a prefix that does not fit, an IPv6 set reusing the staged executable, the management
// requests on both sets, the two other network profiles, and last the runs that need a stand-in installer
// (cancel, runaway menu).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pack/pack_core.hpp"
#include "remote/job.hpp"
#include "remote/markers.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ops/upload.hpp"
#include "remote/payload.hpp"
#include "remote/spec.hpp"
#include "sandbox/sandbox.hpp"

namespace qj {

// Readable failures: the status as the command line prints it.
void PrintTo(const JobStatus& status, std::ostream* os) { *os << job_status_debug(status); }

namespace {

namespace sbx = qj::testing;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

ConnectParams params(const sbx::Sandbox& sb) {
  ConnectParams conn;
  conn.host = sb.host;
  conn.port = static_cast<uint16_t>(sb.port);
  conn.password = sb.password;
  conn.host_key = sb.hostkey;
  return conn;
}

std::string on_server(const sbx::Sandbox& sb, const std::string& cmd) {
  auto r = sbx::server(sb, cmd);
  EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.err;
  return r.out;
}

// The server's local routes over a whole prefix (what an IPv6 set on a routed prefix adds), one a line.
constexpr std::string_view kLoRoutes =
    "ip -6 route show table local type local dev lo | awk '$2 ~ /\\// { print $2 }'";

void clean_server(const sbx::Sandbox& sb) {
  on_server(sb,
            "for d in /root/3proxy /root/3proxy-ipv4; do [ -f $d/3proxy.pid ] && kill $(cat $d/3proxy.pid) 2>/dev/null; "
            "done; pkill -x 3proxy; [ -f /root/ip.list ] && while read -r a; do ip -6 addr del $a/128 dev eth0 "
            "2>/dev/null; done < /root/ip.list; rm -rf /root/3proxy /root/3proxy-ipv4 /root/.qj-bin /root/.qj-crontab "
            "/root/ip.list*; crontab -r 2>/dev/null; " + std::string(kLoRoutes) +
                " | sed 's/^/route del local /; s/$/ dev lo/' | ip -6 -force -batch - 2>/dev/null; "
                "echo 0 > /proc/sys/net/ipv6/ip_nonlocal_bind; true");
}

// The kernel's share of the IPv6 set: "<addresses of the prefix> <local routes over a prefix> <non-local
// binding>" (the server's own address of the prefix counts among the addresses).
std::string kernel_exits(const sbx::Sandbox& sb) {
  return on_server(sb, "echo \"$(ip -6 -o addr show scope global | grep -c ' 2001:db8:100:') $(" +
                           std::string(kLoRoutes) + " | paste -sd,) $(cat /proc/sys/net/ipv6/ip_nonlocal_bind)\"");
}

std::string job_log(const OpsContext& ops, uint64_t id) {
  std::lock_guard lock(ops.jobs->mu);
  Job* job = find_job(ops.jobs->jobs, id);
  return job ? job->log : std::string();
}

// ---- upload on its own session ----

struct UploadRun {
  std::expected<void, std::string> result;
  std::string log;
};

UploadRun run_upload(const sbx::Sandbox& sb, bool ipv4, BuildChooser choose = {}) {
  asio::thread_pool pool(2);
  auto [ops, updates] = make_ops_context(pool.get_executor(), [] {});
  JobContext ctx = register_job(ops, 1, "upload");
  auto done = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<std::expected<void, std::string>> {
        SshResult s = co_await ssh_connect(params(sb));
        if (!s) co_return std::unexpected(s.error());
        std::expected<void, std::string> r;
        if (choose) {
          r = co_await upload_3proxy(ctx, *s, ipv4, choose);
        } else {
          r = co_await upload_3proxy(ctx, *s, ipv4);
        }
        co_await ssh_disconnect(std::move(*s));
        co_return r;
      },
      asio::use_future);
  UploadRun run{done.get(), {}};
  run.log = job_log(ops, ctx.job_id);
  pool.join();
  return run;
}

std::string staged_sha(const sbx::Sandbox& sb) {
  std::string out = on_server(sb, "sha256sum /root/.qj-bin/3proxy 2>/dev/null | cut -d' ' -f1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A build record around any bytes: lets the library check run although our own executables are static.
struct FakeBuild {
  std::vector<uint8_t> stored;
  EmbeddedBuild build;
};
FakeBuild fake_build(const std::string& content, bool dynamic) {
  std::vector<uint8_t> bytes(content.begin(), content.end());
  FakeBuild f;
  f.stored = pack::pack_payload(bytes, embedded::kSeed).value();
  f.build.name = "x86_64";
  static std::deque<std::string> keep;  // the record holds views
  keep.push_back(pack::sha256_hex(bytes));
  f.build.sha256 = keep.back();
  f.build.size = bytes.size();
  f.build.dynamic = dynamic;
  f.build.version = "test";
  return f;
}

// A stand-in on the server's PATH (/usr/local is the server's own overlay), removed again at scope end.
class ServerDouble {
 public:
  ServerDouble(const sbx::Sandbox& sb, std::string path, const std::string& body) : sb_(sb), path_(std::move(path)) {
    auto r = sbx::server(sb_, "mkdir -p /usr/local/bin && cat > " + path_ + " && chmod 755 " + path_, body);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ~ServerDouble() { sbx::server(sb_, "rm -f " + path_); }

 private:
  const sbx::Sandbox& sb_;
  std::string path_;
};

const EmbeddedBuild& own_build(std::string_view name) {
  for (const EmbeddedBuild& b : embedded_builds())
    if (b.name == name) return b;
  throw std::runtime_error("no build");
}

TEST(Upload, UploadsThenReusesAndKeepsTheSetsOwnCopy) {
  QJ_SANDBOX_OR_SKIP(sb);
  clean_server(sb);
  const EmbeddedBuild& x86 = own_build("x86_64");

  UploadRun first = run_upload(sb, true);
  ASSERT_TRUE(first.result) << first.result.error() << "\n" << first.log;
  EXPECT_EQ(first.log, fmt::format("3proxy {} (x86_64, {} KB) programın içinden sunucuya yükleniyor…\n"
                                   "3proxy yüklendi ve SHA-256 özeti doğrulandı.\n",
                                   x86.version, x86.size / 1024));
  EXPECT_EQ(staged_sha(sb), x86.sha256);
  EXPECT_EQ(on_server(sb, "stat -c %a /root/.qj-bin/3proxy /root/.qj-bin; ls -a /root/.qj-bin"),
            "755\n700\n.\n..\n3proxy\n");

  UploadRun again = run_upload(sb, true);
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(again.log, fmt::format("3proxy {} (x86_64) sunucuda hazır, yeniden yüklenmedi.\n", x86.version));

  // Another digest in the staging folder is replaced by the right file.
  on_server(sb, "echo eski > /root/.qj-bin/3proxy");
  UploadRun replaced = run_upload(sb, false);
  ASSERT_TRUE(replaced.result) << replaced.result.error();
  EXPECT_TRUE(has(replaced.log, "yükleniyor")) << replaced.log;
  EXPECT_EQ(staged_sha(sb), x86.sha256);

  // The set's own executable wins before any machine check.
  ServerDouble uname(sb, "/usr/local/bin/uname",
                     "#!/bin/sh\n[ \"$1\" = -m ] && { echo riscv64; exit 0; }\nexec /usr/bin/uname \"$@\"\n");
  on_server(sb, "mkdir -p /root/3proxy-ipv4/bin && cp /bin/true /root/3proxy-ipv4/bin/3proxy");
  UploadRun own = run_upload(sb, true);
  ASSERT_TRUE(own.result) << own.result.error();
  EXPECT_EQ(own.log, "3proxy bu kurulum klasöründe zaten var; mevcut dosya kullanılacak.\n");
  // Without it the unknown machine is refused.
  UploadRun riscv = run_upload(sb, false);
  ASSERT_FALSE(riscv.result);
  EXPECT_EQ(riscv.result.error(),
            "Bu sunucunun işlemci mimarisi (riscv64) desteklenmiyor. Desteklenenler: x86_64 (amd64) ve aarch64 "
            "(arm64).");
  on_server(sb, "rm -rf /root/3proxy-ipv4");
}

TEST(Upload, Aarch64MachineGetsTheAarch64Build) {
  QJ_SANDBOX_OR_SKIP(sb);
  const EmbeddedBuild& arm = own_build("aarch64");
  ServerDouble uname(sb, "/usr/local/bin/uname",
                     "#!/bin/sh\n[ \"$1\" = -m ] && { echo aarch64; exit 0; }\nexec /usr/bin/uname \"$@\"\n");
  UploadRun run = run_upload(sb, false);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(has(run.log, fmt::format("3proxy {} (aarch64, {} KB) programın içinden sunucuya yükleniyor…\n",
                                       arm.version, arm.size / 1024)))
      << run.log;
  EXPECT_EQ(staged_sha(sb), arm.sha256);
  on_server(sb, "rm -rf /root/.qj-bin");
}

TEST(Upload, LibraryCheckOfADynamicBuild) {
  QJ_SANDBOX_OR_SKIP(sb);
  std::ifstream in(QJ_NEEDS_LIBS, std::ios::binary);
  const std::string needs_libs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(needs_libs.empty());
  FakeBuild missing = fake_build(needs_libs, true);
  missing.build.data = missing.stored;
  UploadRun bad = run_upload(sb, false, [&](std::string_view) { return std::optional(missing.build); });
  ASSERT_FALSE(bad.result) << bad.log;
  EXPECT_EQ(bad.result.error(),
            "Bu sunucunun sistem kütüphaneleri 3proxy için eski ya da eksik (libqj_ops_libmiss_a.so => not "
            "found; libqj_ops_libmiss_b.so => not found).\nUbuntu 22.04+ veya Debian 12+ gerekir.");
  // A reused staged copy is checked too.
  UploadRun reused = run_upload(sb, false, [&](std::string_view) { return std::optional(missing.build); });
  ASSERT_FALSE(reused.result);
  EXPECT_TRUE(has(reused.log, "sunucuda hazır")) << reused.log;

  // A script: the loader traces its interpreter, whose libraries are all there.
  FakeBuild fine = fake_build("#!/bin/sh\nexit 0\n", true);
  fine.build.data = fine.stored;
  UploadRun good = run_upload(sb, false, [&](std::string_view) { return std::optional(fine.build); });
  EXPECT_TRUE(good.result) << good.result.error();
  on_server(sb, "rm -rf /root/.qj-bin");
}

// ---- whole operations through the job runner ----

struct Finished {
  JobStatus status;
  std::string log;
  std::string stage;
  std::vector<JobUpdate> updates;
};

// Runs one operation as a job; `during` may act on the running job (it gets the context and the id).
Finished run_job_to_end(JobOp op, std::function<void(const OpsContext&, uint64_t)> during = {}) {
  asio::thread_pool pool(2);
  auto [ops, updates] = make_ops_context(pool.get_executor(), [] {});
  const uint64_t id = start_job(ops, 1, "test", std::move(op));
  if (during) during(ops, id);
  Finished f;
  for (int i = 0; i < 6000; ++i) {  // 10 minutes at most: a hung run fails instead of hanging CI
    {
      std::lock_guard lock(ops.jobs->mu);
      Job* job = find_job(ops.jobs->jobs, id);
      if (job && !job->status.is_running()) {
        f.status = job->status;
        f.log = job->log;
        f.stage = job->stage;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  while (auto u = updates.try_recv()) f.updates.push_back(std::move(*u));
  pool.join();
  return f;
}

Finished deploy(const sbx::Sandbox& sb, const DeployForm& form,
                std::function<void(const OpsContext&, uint64_t)> during = {}) {
  auto plan = validate_form(form);
  EXPECT_TRUE(plan) << plan.error();
  DeployRequest req{params(sb), plan.value_or(DeploySpec{}), form.disable_firewall, form.selftest};
  return run_job_to_end([req](JobContext ctx) { return op_deploy(std::move(ctx), req); }, std::move(during));
}

Finished manage(const sbx::Sandbox& sb, AddressKind kind, ManageRequest request) {
  ManageOpRequest req{params(sb), std::move(request), kind};
  return run_job_to_end([req](JobContext ctx) { return op_manage(std::move(ctx), req); });
}

const ListPart* list_of(const Finished& f) {
  for (const JobUpdate& u : f.updates)
    if (u.list) return &*u.list;
  return nullptr;
}
const InstallStatus* status_of(const Finished& f) {
  for (const JobUpdate& u : f.updates)
    if (u.status) return &*u.status;
  return nullptr;
}
const Installation* installation(const InstallStatus* st, bool ipv4) {
  if (!st) return nullptr;
  for (const Installation& i : st->installations)
    if (i.ipv4 == ipv4) return &i;
  return nullptr;
}

struct Proxy {
  std::string host, port, user, pass;
};
std::vector<Proxy> proxies(const std::string& text) {
  std::vector<Proxy> out;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty()) return;
    Proxy p;
    std::string l(line);
    auto c1 = l.find(':'), c2 = l.find(':', c1 + 1), c3 = l.find(':', c2 + 1);
    p.host = l.substr(0, c1);
    p.port = l.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c2 != std::string::npos) p.user = l.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    if (c3 != std::string::npos) p.pass = l.substr(c3 + 1);
    out.push_back(p);
  });
  return out;
}

// The exit address the echo host sees through the proxy, fetched from here (the client namespace).
std::string exit_through(const Proxy& p, const std::string& target, bool socks = false, bool creds = true) {
  std::string cmd = "curl -s -m 10 -x " + std::string(socks ? "socks5h" : "http") + "://" + p.host + ":" + p.port;
  if (creds && !p.user.empty()) cmd += " -U " + sbx::shell_quote(p.user + ":" + p.pass);
  cmd += " " + sbx::shell_quote(target);
  return sbx::shell(cmd, std::chrono::seconds(30)).out;
}

DeployForm ipv4_form() {
  DeployForm f;
  f.kind = AddressKind::Ipv4;
  f.port = "20000";
  return f;
}
DeployForm ipv6_form(const std::string& prefix, const std::string& count) {
  DeployForm f;
  f.kind = AddressKind::Ipv6;
  f.prefix = prefix;
  f.subnet = "48";
  f.count = count;
  f.disable_firewall = false;
  return f;
}

TEST(Deploy, Ipv4SetWithFirewallToSwitchOff) {
  QJ_SANDBOX_OR_SKIP(sb);
  clean_server(sb);
  on_server(sb, "iptables -F INPUT; iptables -A INPUT -p tcp --dport 9 -j DROP");
  Finished f = deploy(sb, ipv4_form());
  ASSERT_EQ(f.status, JobStatus::ok("Kurulum tamamlandı · 1 proxy")) << f.log;
  EXPECT_TRUE(has(f.log, "Bağlantı başarılı. ")) << f.log;
  EXPECT_TRUE(has(f.log, "\nGüvenlik duvarı kapatıldı (iptables)\n")) << f.log;
  EXPECT_EQ(on_server(sb, "iptables -S INPUT"), "-P INPUT ACCEPT\n");
  EXPECT_TRUE(has(f.log, "programın içinden sunucuya yükleniyor…")) << f.log;
  EXPECT_FALSE(has(f.log, "IPv6 kontrol")) << f.log;
  EXPECT_TRUE(has(f.log, "\nKurulum başlatılıyor… (adresler ve yapılandırma hazırlanır)\n\n")) << f.log;
  EXPECT_TRUE(has(f.log, "\n\nProxy çıkış testi yapılıyor…\nÇıkış testi başarılı. Proxy çıkış IP'si: " +
                             sb.server_ipv4 + "\n"))
      << f.log;
  EXPECT_TRUE(f.log.ends_with("\n\nKurulum tamamlandı. Oluşan proxy: 1\n")) << f.log;
  // No marker line ever reaches the log.
  EXPECT_FALSE(std::regex_search(f.log, std::regex("(^|\n)QJ_"))) << f.log;

  // Updates: host key pinned, so first the list with the installed kind, then the status.
  ASSERT_EQ(f.updates.size(), 2u);
  ASSERT_TRUE(f.updates[0].list);
  EXPECT_EQ(f.updates[0].installed_kind, AddressKind::Ipv4);
  EXPECT_EQ(f.updates[0].list->kind, AddressKind::Ipv4);
  EXPECT_EQ(f.updates[0].list->count, 1u);
  const Installation* inst = installation(status_of(f), true);
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->running);
  EXPECT_EQ(inst->count, 1u);

  auto list = proxies(f.updates[0].list->text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host, sb.server_ipv4);
  EXPECT_EQ(list[0].port, "20000");
  EXPECT_EQ(exit_through(list[0], "http://" + sb.echo_ipv4 + "/"), sb.server_ipv4);
  EXPECT_NE(exit_through(list[0], "http://" + sb.echo_ipv4 + "/", false, false), sb.server_ipv4);
}

TEST(Deploy, PrefixThatIsNotTheServers) {
  QJ_SANDBOX_OR_SKIP(sb);
  Finished f = deploy(sb, ipv6_form("2001:db8:3", "5"));
  EXPECT_EQ(f.status, JobStatus::failed("Girdiğiniz prefix (2001:db8:3/48) sunucunuzdaki IPv6 adresleriyle uyuşmuyor. "
                                        "Sunucudaki adres: " + sb.server_ipv6 +
                                        " — bu adresi prefix alanına yapıştırarak tekrar deneyin."))
      << f.log;
  EXPECT_TRUE(has(f.log, "Sunucudaki global IPv6: " + sb.server_ipv6 + "\n")) << f.log;
  EXPECT_FALSE(has(f.log, "3proxy")) << f.log;
  EXPECT_TRUE(f.updates.empty());
}

TEST(Deploy, AccountThatIsNotRoot) {
  QJ_SANDBOX_OR_SKIP(sb);
  on_server(sb, "userdel -r qjdeploy 2>/dev/null; useradd -m -s /bin/bash qjdeploy && echo 'qjdeploy:Gecici.451' | "
                "chpasswd");
  auto plan = validate_form(ipv4_form());
  ASSERT_TRUE(plan);
  DeployRequest req{params(sb), *plan, true, true};
  req.conn.user = "qjdeploy";
  req.conn.password = "Gecici.451";
  Finished f = run_job_to_end([req](JobContext ctx) { return op_deploy(std::move(ctx), req); });
  on_server(sb, "userdel -r qjdeploy 2>/dev/null; true");
  EXPECT_EQ(f.status, JobStatus::failed("Kurulum root yetkisi gerektirir. Lütfen root kullanıcısı veya yetkili bir "
                                        "hesap girin."))
      << f.log;
  EXPECT_FALSE(has(f.log, "Bağlantı başarılı")) << f.log;
}

TEST(Deploy, Ipv6SetReusesTheStagedExecutable) {
  QJ_SANDBOX_OR_SKIP(sb);
  const EmbeddedBuild& x86 = own_build("x86_64");
  Finished f = deploy(sb, ipv6_form("2001:db8:100", "20"));
  ASSERT_EQ(f.status, JobStatus::ok("Kurulum tamamlandı · 20 proxy")) << f.log;
  EXPECT_TRUE(has(f.log, fmt::format("\n3proxy {} (x86_64) sunucuda hazır, yeniden yüklenmedi.\n", x86.version)))
      << f.log;
  EXPECT_FALSE(has(f.log, "yükleniyor")) << f.log;
  EXPECT_FALSE(has(f.log, "Güvenlik duvarı")) << f.log;
  const std::regex ok_line("\nÇıkış testi başarılı\\. Proxy çıkış IP'si: 2001:db8:100:[0-9a-f:]+\n");
  EXPECT_TRUE(std::regex_search(f.log, ok_line)) << f.log;

  const ListPart* list = list_of(f);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, AddressKind::Ipv6);
  EXPECT_EQ(list->count, 20u);
  EXPECT_EQ(f.updates.front().installed_kind, AddressKind::Ipv6);
  const InstallStatus* st = status_of(f);
  ASSERT_TRUE(installation(st, false));
  EXPECT_TRUE(installation(st, false)->running);
  EXPECT_TRUE(installation(st, true));  // the IPv4 set is still there

  // Each tried proxy leaves through its own address of the prefix.
  std::vector<std::string> seen;
  auto all = proxies(list->text);
  ASSERT_EQ(all.size(), 20u);
  for (std::size_t i = 0; i < all.size(); i += 4) {
    std::string ip = exit_through(all[i], "http://[" + sb.echo_ipv6 + "]/");
    EXPECT_TRUE(ip.starts_with("2001:db8:100:")) << all[i].port << " " << ip;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ip), 0) << ip;
    seen.push_back(ip);
  }

  // The sandbox's default profile routes the prefix to the server: one local route serves every exit, and
  // no address is added.
  EXPECT_EQ(kernel_exits(sb), "1 2001:db8:100::/48 1\n");

  // Deploying again: the installed set's exits are the installer's to replace, not the earlier step's;
  // afterwards only the new set's route (and the server's own address) is left. The set's executable stays.
  Finished again = deploy(sb, ipv6_form("2001:db8:100", "10"));
  ASSERT_EQ(again.status, JobStatus::ok("Kurulum tamamlandı · 10 proxy")) << again.log;
  EXPECT_FALSE(has(again.log, "Önceki kurulumdan kalan")) << again.log;
  EXPECT_EQ(kernel_exits(sb), "1 2001:db8:100::/48 1\n");
  EXPECT_TRUE(has(again.log, "\n3proxy bu kurulum klasöründe zaten var; mevcut dosya kullanılacak.\n")) << again.log;
}

// Every management request: the summary, the list sent back, and the change itself on the server.
TEST(Manage, EveryRequestOnItsSet) {
  QJ_SANDBOX_OR_SKIP(sb);
  auto meta = [&](const char* dir, const char* key) {
    std::string v = on_server(sb, std::string("grep -m1 '^") + key + "=' " + dir + "/.meta | cut -d= -f2-");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  auto req = [](ManageKind k) {
    ManageRequest r;
    r.kind = k;
    return r;
  };
  const char* v4 = "/root/3proxy-ipv4";
  const char* v6 = "/root/3proxy";

  struct Step {
    AddressKind kind;
    ManageRequest request;
    std::string summary;
    std::function<void(const Finished&)> check;
    bool refused = false;  // the script refuses it: `summary` is the failure message
  };
  ManageRequest manual = req(ManageKind::SetAuth);
  manual.auth = AuthPlan{ProxyAuth::Manual, "ali", "Gizli.123", {}};
  ManageRequest none = req(ManageKind::SetAuth);
  none.auth.kind = ProxyAuth::None;
  ManageRequest random = req(ManageKind::SetAuth);
  ManageRequest wl = req(ManageKind::WhitelistAdd);
  wl.ips = {"198.51.100.2", "198.51.100.3"};
  ManageRequest addip = req(ManageKind::AddIp);
  addip.address = sb.server_ipv4_extra.at(0);
  ManageRequest del = req(ManageKind::DeleteLast);
  del.count = 1;
  ManageRequest port = req(ManageKind::SetPort);
  port.port = 21000;
  ManageRequest log_on = req(ManageKind::SetLog);
  log_on.log_on = true;
  ManageRequest log_off = req(ManageKind::SetLog);
  ManageRequest add = req(ManageKind::AddProxies);
  add.count = 5;
  ManageRequest del6 = req(ManageKind::DeleteLast);
  del6.count = 3;
  ManageRequest rot = req(ManageKind::SetRotation);
  rot.minutes = 7;
  std::string pass_before, iplist_before;

  const std::vector<Step> steps = {
      {AddressKind::Ipv4, manual, "Kimlik doğrulama: Tek kullanıcı/şifre · 1 proxy",
       [&](const Finished&) { EXPECT_EQ(meta(v4, "AUTH"), "proxy2"); EXPECT_EQ(meta(v4, "USER"), "ali"); }},
      {AddressKind::Ipv4, none, "Kimlik doğrulama: Şifresiz · 1 proxy", [&](const Finished&) { EXPECT_EQ(meta(v4, "AUTH"), "proxy3"); }},
      {AddressKind::Ipv4, random, "Kimlik doğrulama: Rastgele kullanıcı/şifre · 1 proxy",
       [&](const Finished&) {
         EXPECT_EQ(meta(v4, "AUTH"), "proxy1");
         pass_before = on_server(sb, "cat /root/3proxy-ipv4/proxyler.txt");
       }},
      {AddressKind::Ipv4, req(ManageKind::RenewPasswords), "Şifreleri yenile · 1 proxy",
       [&](const Finished&) { EXPECT_NE(on_server(sb, "cat /root/3proxy-ipv4/proxyler.txt"), pass_before); }},
      // A set with passwords does not read the whitelist: adding to it is refused and changes nothing.
      {AddressKind::Ipv4, wl,
       "Beyaz liste yalnızca IP beyaz listesi ile kurulan sette kullanılır; bu set Rastgele kullanıcı/şifre ile "
       "çalışıyor. Değişiklik yapılmadı.",
       [&](const Finished&) {
         EXPECT_EQ(meta(v4, "WHITELIST"), "");
         EXPECT_EQ(meta(v4, "AUTH"), "proxy1");
       },
       true},
      {AddressKind::Ipv4, req(ManageKind::WhitelistClear), "Beyaz listeyi temizle · 1 proxy",
       [&](const Finished&) { EXPECT_EQ(meta(v4, "WHITELIST"), ""); }},
      {AddressKind::Ipv4, addip, "IP ekle: " + addip.address + " · 2 proxy", [](const Finished&) {}},
      {AddressKind::Ipv4, del, "Son 1 proxy sil · 1 proxy", [](const Finished&) {}},
      {AddressKind::Ipv4, port, "Başlangıç portu: 21000 · 1 proxy", [&](const Finished&) { EXPECT_EQ(meta(v4, "PORT"), "21000"); }},
      {AddressKind::Ipv4, log_on, "Log kaydı aç · 1 proxy", [&](const Finished&) { EXPECT_EQ(meta(v4, "LOG"), "on"); }},
      {AddressKind::Ipv4, log_on, "Log kaydı açık", [&](const Finished&) { EXPECT_EQ(meta(v4, "LOG"), "on"); }},
      {AddressKind::Ipv4, log_off, "Log kaydı kapat · 1 proxy", [&](const Finished&) { EXPECT_NE(meta(v4, "LOG"), "on"); }},
      {AddressKind::Ipv4, log_off, "Log kaydı kapalı", [](const Finished&) {}},
      {AddressKind::Ipv6, add, "5 proxy ekle · 15 proxy", [](const Finished&) {}},
      {AddressKind::Ipv6, del6, "Son 3 proxy sil · 12 proxy", [](const Finished&) {}},
      {AddressKind::Ipv6, rot, "Rotasyon: 7 dakikada bir · 12 proxy",
       [&](const Finished& f) {
         ASSERT_TRUE(status_of(f));
         EXPECT_EQ(status_of(f)->rotation, 7u);
         iplist_before = on_server(sb, "cat /root/ip.list");
       }},
      {AddressKind::Ipv6, req(ManageKind::RotateNow), "Şimdi rotasyon yap · 12 proxy",
       [&](const Finished&) { EXPECT_NE(on_server(sb, "cat /root/ip.list"), iplist_before); }},
      {AddressKind::Ipv6, req(ManageKind::RotationOff), "Rotasyonu kapat · 12 proxy",
       [&](const Finished& f) {
         ASSERT_TRUE(status_of(f));
         EXPECT_EQ(status_of(f)->rotation, 0u);
       }},
  };
  (void)v6;
  for (const Step& s : steps) {
    SCOPED_TRACE(manage_request_label(s.request));
    Finished f = manage(sb, s.kind, s.request);
    if (s.refused) {
      ASSERT_EQ(f.status, JobStatus::failed(s.summary)) << f.log;
      EXPECT_TRUE(f.updates.empty());
      s.check(f);
      continue;
    }
    ASSERT_EQ(f.status, JobStatus::ok(s.summary)) << f.log;
    const bool early = !has(s.summary, " proxy");
    if (early) {
      EXPECT_TRUE(f.updates.empty());
      EXPECT_TRUE(has(f.log, "Log kaydı zaten ")) << f.log;
    } else {
      ASSERT_EQ(f.updates.size(), 2u);
      ASSERT_TRUE(f.updates[0].list);
      EXPECT_EQ(f.updates[0].list->kind, s.kind);
      EXPECT_TRUE(f.updates[1].status);
    }
    s.check(f);
  }
}

TEST(Manage, LineBreakInATypedValueIsRefusedBeforeConnecting) {
  QJ_SANDBOX_OR_SKIP(sb);
  ManageRequest r;
  r.kind = ManageKind::AddIp;
  r.address = "198.18.1.9\n1";
  Finished f = manage(sb, AddressKind::Ipv4, r);
  ASSERT_EQ(f.status.kind, JobStatus::Kind::Failed);
  EXPECT_FALSE(has(f.log, "Sunucuya bağlanılıyor")) << f.log;
}

TEST(Profiles, NoIpv6) {
  QJ_SANDBOX_OR_SKIP(sb);
  sbx::ProfileGuard guard(sb, "no-ipv6");
  ASSERT_TRUE(guard.ok());
  Finished f = deploy(sb, ipv6_form("2001:db8:100", "5"));
  EXPECT_EQ(f.status,
            JobStatus::failed("Sunucunuzda internete açık (global) bir IPv6 adresi yok; yalnızca yerel fe80 adresi var. "
                              "IPv6 proxy için sağlayıcınızın sunucuya IPv6 bloğu (ör. /64) atamasını isteyin, "
                              "ardından tekrar deneyin."))
      << f.log;
  EXPECT_TRUE(has(f.log, "\nSunucudaki global IPv6: yok\n")) << f.log;
}

TEST(Profiles, OnLink) {
  QJ_SANDBOX_OR_SKIP(sb);
  sbx::ProfileGuard guard(sb, "onlink");
  ASSERT_TRUE(guard.ok());
  Finished f = deploy(sb, ipv6_form("2001:db8:100", "6"));
  ASSERT_EQ(f.status, JobStatus::ok("Kurulum tamamlandı · 6 proxy")) << f.log;
  EXPECT_TRUE(std::regex_search(f.log, std::regex("Proxy çıkış IP'si: 2001:db8:100:"))) << f.log;
  const ListPart* list = list_of(f);
  ASSERT_TRUE(list);
  auto all = proxies(list->text);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(exit_through(all.back(), "http://[" + sb.echo_ipv6 + "]/").starts_with("2001:db8:100:"));
  // On the link every exit is an address of the interface (besides the server's own), and no local route
  // or non-local binding is used.
  EXPECT_EQ(kernel_exits(sb), "7  0\n");
  clean_server(sb);
}

// A stand-in for the remote "timeout" that wraps the installer and menu runs: with a flag file it plays a
// slow installer, one that has printed its success and then hangs, or a menu that refuses every answer;
// otherwise it is the real one.
const char* kTimeoutDouble =
    "#!/bin/bash\n"
    "if [ -f /root/.qj-test-hang ]; then echo '[1/4] Hazırlanıyor'; echo '✅ KURULUM BAŞARILI'; "
    "echo 'Durum: ✅ Çalışıyor | Proxy: 3 | Port: 20000 | Kimlik: proxy1'; sleep 60; exit 0; fi\n"
    "if [ -f /root/.qj-test-runaway ]; then for i in 1 2 3 4 5 6 7 8 9; do echo 'Gecersiz secim'; done; "
    "sleep 60; exit 1; fi\n"
    "if [ -f /root/.qj-test-slow ]; then echo '[1/4] Hazırlanıyor'; sleep 60; exit 1; fi\n"
    "exec /usr/bin/timeout \"$@\"\n";

TEST(Stopping, CancelDuringTheInstaller) {
  QJ_SANDBOX_OR_SKIP(sb);
  ServerDouble t(sb, "/usr/local/bin/timeout", kTimeoutDouble);
  on_server(sb, "touch /root/.qj-test-slow");
  Finished f = deploy(sb, ipv4_form(), [](const OpsContext& ops, uint64_t id) {
    for (int i = 0; i < 600 && !has(job_log(ops, id), "[1/4] Hazırlanıyor"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_job_id(ops, id);
  });
  on_server(sb, "rm -f /root/.qj-test-slow");
  EXPECT_EQ(f.status, JobStatus::cancelled()) << f.log;
  EXPECT_TRUE(has(f.log, "\n[1/4] Hazırlanıyor\n")) << f.log;
  EXPECT_TRUE(f.updates.empty());
}

// The upload watches the cancel signal too; a cut upload is reported as the failed verification it is.
TEST(Stopping, CancelDuringTheUpload) {
  QJ_SANDBOX_OR_SKIP(sb);
  clean_server(sb);
  ServerDouble b64(sb, "/usr/local/bin/base64",
                   "#!/bin/bash\nif [ -f /root/.qj-test-slow-upload ]; then touch /root/.qj-test-held-upload; cat "
                   ">/dev/null; sleep 60; exit 1; fi\nexec /usr/bin/base64 \"$@\"\n");
  on_server(sb, "rm -f /root/.qj-test-held-upload; touch /root/.qj-test-slow-upload");
  Finished f = deploy(sb, ipv4_form(), [&sb](const OpsContext& ops, uint64_t id) {
    for (int i = 0; i < 1200 && sbx::server(sb, "test -f /root/.qj-test-held-upload").exit_code != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_job_id(ops, id);
  });
  on_server(sb, "rm -f /root/.qj-test-slow-upload /root/.qj-test-held-upload");
  EXPECT_EQ(f.status, JobStatus::failed("3proxy sunucuya yüklenemedi (doğrulama tutmadı). ")) << f.log;
  EXPECT_FALSE(has(f.log, "Kurulum başlatılıyor")) << f.log;
  EXPECT_EQ(on_server(sb, "ls /root/.qj-bin/3proxy 2>/dev/null; true"), "");
}

TEST(Stopping, MoreThanSixRefusedAnswers) {
  QJ_SANDBOX_OR_SKIP(sb);
  ServerDouble t(sb, "/usr/local/bin/timeout", kTimeoutDouble);
  on_server(sb, "touch /root/.qj-test-runaway");
  Finished d = deploy(sb, ipv4_form());
  EXPECT_EQ(d.status,
            JobStatus::failed("Kurulum beklenmeyen bir yanıtla karşılaştı ve durduruldu. Lütfen tekrar deneyin."))
      << d.log;
  ManageRequest r;
  r.kind = ManageKind::RenewPasswords;
  Finished m = manage(sb, AddressKind::Ipv4, r);
  EXPECT_EQ(m.status, JobStatus::failed("İşlem beklenmeyen bir yanıtla karşılaştı ve durduruldu. Kurulumun bu "
                                        "işlemi desteklediğinden emin olun."))
      << m.log;
  EXPECT_TRUE(m.updates.empty());
  on_server(sb, "rm -f /root/.qj-test-runaway");
  clean_server(sb);
}

// The link to the server cut under a running installer or menu (every packet to the SSH port dropped, so
// the keep-alive rule gives the session up): whatever the script printed before, success included, the
// job fails naming the lost connection and sends nothing.
TEST(Stopping, LinkCutUnderTheInstallerOrTheMenu) {
  QJ_SANDBOX_OR_SKIP(sb);
  set_keepalive_interval_for_tests(std::chrono::seconds(1));
  struct Restore {
    ~Restore() { set_keepalive_interval_for_tests(std::chrono::seconds(15)); }
  } restore;
  ServerDouble t(sb, "/usr/local/bin/timeout", kTimeoutDouble);
  on_server(sb, "touch /root/.qj-test-hang");
  const std::string drop = fmt::format("INPUT -p tcp --dport {} -j DROP", sb.port);
  DeployForm form = ipv4_form();
  form.disable_firewall = false;
  auto plan = validate_form(form);
  ASSERT_TRUE(plan) << plan.error();
  const DeployRequest deploy_req{params(sb), *plan, false, true};
  ManageRequest renew;
  renew.kind = ManageKind::RenewPasswords;
  const ManageOpRequest manage_req{params(sb), renew, AddressKind::Ipv4};
  const std::pair<const char*, JobOp> cases[] = {
      {"deploy", [deploy_req](JobContext ctx) { return op_deploy(std::move(ctx), deploy_req); }},
      {"manage", [manage_req](JobContext ctx) { return op_manage(std::move(ctx), manage_req); }},
  };
  for (const auto& [what, op] : cases) {
    SCOPED_TRACE(what);
    Finished f = run_job_to_end(op, [&](const OpsContext& ops, uint64_t id) {
      for (int i = 0; i < 600 && !has(job_log(ops, id), "[1/4] Hazırlanıyor"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      on_server(sb, "iptables -I " + drop);
    });
    on_server(sb, "iptables -D " + drop);
    EXPECT_EQ(f.status, JobStatus::failed("Bağlantı koptu: Sunucu canlı tutma isteklerine yanıt vermedi")) << f.log;
    EXPECT_TRUE(has(f.log, "[1/4] Hazırlanıyor")) << f.log;
    EXPECT_TRUE(f.updates.empty());
  }
  on_server(sb, "rm -f /root/.qj-test-hang; pkill -f '^sleep 60$'; true");
}

// A tool on the server's PATH that stands still while /root/.qj-test-hold-TOOL names a file that exists
// (or names none), and says so by writing its parent's id to /root/.qj-test-held-TOOL; otherwise it is the
// real one. While /root/.qj-test-deaf exists, it stands still deaf to SIGTERM, as a process in an
// uninterruptible wait does.
std::string hold_double_text(const std::string& tool) {
  return "#!/bin/bash\nh=/root/.qj-test-hold-" + tool +
         "\nif [ -f \"$h\" ] && w=$(cat \"$h\") && { [ -z \"$w\" ] || [ -e \"$w\" ]; }; then\n  [ -f "
         "/root/.qj-test-deaf ] && trap '' TERM\n  echo $PPID > /root/.qj-test-held-" +
         tool + "\n  while [ -f \"$h\" ]; do sleep 0.05; done\nfi\nexec /usr/bin/" + tool + " \"$@\"\n";
}

// A cancel inside the installer, held still at a known point. Before the switch the working set stays, the
// job ends "İptal edildi" without a word to the window, and nothing of the stopped run stays on the server:
// neither the new set it was building (nor what it put into the kernel for it) nor its scratch folder, also
// when the installer was deaf to the cancel and had to be killed. Once the switch has begun it runs to its
// end, and the job reports the new set like a finished deployment, saying that the cancel came too late.
// Either way the list the window keeps (the last one sent) is the one the server serves, the status refresh
// that follows says the same, and the proxies answer through their own exits.
TEST(Stopping, CancelBeforeAndDuringTheSwitch) {
  QJ_SANDBOX_OR_SKIP(sb);
  clean_server(sb);
  ServerDouble ss(sb, "/usr/local/bin/ss", hold_double_text("ss"));
  ServerDouble cron(sb, "/usr/local/bin/crontab", hold_double_text("crontab"));
  DeployForm v6_first = ipv6_form("2001:db8:100", "5"), v6_next = ipv6_form("2001:db8:100", "8");
  DeployForm v4_first = ipv4_form(), v4_next = ipv4_form();
  v4_next.port = "20100";
  for (DeployForm* f : {&v6_first, &v6_next, &v4_first, &v4_next}) f->selftest = false;

  struct Case {
    const char* what;
    DeployForm* form;
    // The installer (ss: in the IPv6 set's probe of its prefix, with the probe's address on the loopback
    // interface; in the IPv4 set once the new set is being built) or the switch (crontab).
    std::string tool, wait_for;
    bool too_late, deaf;
  };
  const Case cases[] = {
      {"IPv6, before the switch", &v6_next, "ss", "/root/3proxy/.new/probe", false, false},
      {"IPv6, during the switch", &v6_next, "crontab", "", true, false},
      {"IPv4, before the switch", &v4_next, "ss", "/root/3proxy-ipv4/.new/.meta", false, false},
      {"IPv4, before the switch, deaf to the cancel", &v4_next, "ss", "/root/3proxy-ipv4/.new/.meta", false, true},
      {"IPv4, during the switch", &v4_next, "crontab", "", true, false},
  };
  std::string kept[2];  // the list the window keeps, per kind (IPv6, IPv4)
  for (DeployForm* f : {&v6_first, &v4_first}) {
    Finished first = deploy(sb, *f);
    ASSERT_EQ(first.status.kind, JobStatus::Kind::Ok) << first.log;
    ASSERT_TRUE(list_of(first));
    kept[f->kind == AddressKind::Ipv4] = list_of(first)->text;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool v4 = c.form->kind == AddressKind::Ipv4;
    const std::string dir = v4 ? "/root/3proxy-ipv4" : "/root/3proxy";
    const std::string kernel_before = kernel_exits(sb);
    on_server(sb, "rm -f /root/.qj-test-held-*; printf %s '" + c.wait_for + "' > /root/.qj-test-hold-" + c.tool +
                      (c.deaf ? "; touch /root/.qj-test-deaf" : "; rm -f /root/.qj-test-deaf"));
    Finished f = deploy(sb, *c.form, [&](const OpsContext& ops, uint64_t id) {
      for (int i = 0; i < 1200 && sbx::server(sb, "test -f /root/.qj-test-held-" + c.tool).exit_code != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel_job_id(ops, id);
      // A held installer ends with the cancel and stays held until then. A held switch runs on in a session
      // of its own: it goes on once the cancel has ended the installer's processes, so that the job still
      // has it to wait for.
      if (c.tool != "crontab") return;
      for (int i = 0; i < 1200 && !(has(job_log(ops, id), "İptal istendi") &&
                                    on_server(sb, "pgrep -f '^timeout 1500 bash'; true").empty());
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      on_server(sb, "rm -f /root/.qj-test-hold-" + c.tool);
    });
    on_server(sb, "rm -f /root/.qj-test-hold-" + c.tool + " /root/.qj-test-deaf");
    EXPECT_TRUE(has(f.log, "İptal istendi; sunucuda hangi kurulumun çalıştığı denetleniyor…\n")) << f.log;
    const std::string count = v4 ? "1" : "8";
    if (c.too_late) {
      EXPECT_EQ(f.status, JobStatus::ok("Kurulum tamamlandı · " + count +
                                        " proxy (iptal geç kaldı: yeni kurulum zaten devreye alınıyordu)"))
          << f.log;
      ASSERT_TRUE(list_of(f));
      EXPECT_EQ(f.updates.front().installed_kind, c.form->kind);
      kept[v4] = list_of(f)->text;
      ASSERT_TRUE(installation(status_of(f), v4));
      EXPECT_TRUE(installation(status_of(f), v4)->running);
    } else {
      EXPECT_EQ(f.status, JobStatus::cancelled()) << f.log;
      EXPECT_TRUE(f.updates.empty());
      EXPECT_EQ(kernel_exits(sb), kernel_before);
      EXPECT_EQ(on_server(sb, "ip -6 -o addr show dev lo scope global"), "");
    }
    // Nothing of the run is left running or half-done, and the list kept is the server's.
    EXPECT_EQ(on_server(sb, "pgrep -f '^timeout 1500 bash'; ls -d " + dir + "/.old " + dir +
                                "/.new /tmp/qj.* 2>/dev/null; true"),
              "");
    EXPECT_EQ(on_server(sb, "cat " + dir + "/proxyler.txt"), kept[v4] + "\n");
    Finished st = run_job_to_end([conn = params(sb)](JobContext ctx) { return op_read_status(std::move(ctx), conn); });
    const Installation* inst = installation(status_of(st), v4);
    ASSERT_TRUE(inst) << st.log;
    EXPECT_TRUE(inst->running);
    EXPECT_EQ(inst->count, proxies(kept[v4]).size());
    const ListPart* listed = nullptr;
    for (const JobUpdate& u : st.updates)
      if (u.list && u.list->kind == c.form->kind) listed = &*u.list;
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->text, kept[v4]);
    const std::vector<Proxy> all = proxies(kept[v4]);
    ASSERT_FALSE(all.empty());
    if (v4) {
      EXPECT_EQ(exit_through(all.front(), "http://" + sb.echo_ipv4 + "/"), sb.server_ipv4);
    } else {
      const std::vector<std::string> exits = [&] {
        std::vector<std::string> out;
        for_each_line(on_server(sb, "cat /root/ip.list"), [&](std::string_view l) { out.emplace_back(l); });
        return out;
      }();
      ASSERT_EQ(exits.size(), all.size());
      EXPECT_EQ(exit_through(all.front(), "http://[" + sb.echo_ipv6 + "]/"), exits.front());
      EXPECT_EQ(exit_through(all.back(), "http://[" + sb.echo_ipv6 + "]/"), exits.back());
    }
  }
  on_server(sb, "rm -f /root/.qj-test-hold-* /root/.qj-test-held-*");
  clean_server(sb);
}

// A cancel while the management menu runs, held still at a known point: before the script has begun (held
// at its first tool) the server keeps the set as it was and the job ends "İptal edildi" without a word to
// the window; once the change has begun (held in the middle of it, after the first files were rewritten)
// it runs to its end, and the job reports it like a finished change with the list and status it made,
// saying that the cancel came too late; a change cut off half-way (its script killed there) is a failure
// that says so, with what the server holds sent all the same. Either way the list the window keeps is the
// one the server serves.
TEST(Stopping, CancelDuringAManagementChange) {
  QJ_SANDBOX_OR_SKIP(sb);
  clean_server(sb);
  DeployForm v6 = ipv6_form("2001:db8:100", "5"), v4 = ipv4_form();
  v6.selftest = v4.selftest = false;
  for (DeployForm* f : {&v6, &v4}) {
    Finished first = deploy(sb, *f);
    ASSERT_EQ(first.status.kind, JobStatus::Kind::Ok) << first.log;
  }
  ServerDouble mktemp(sb, "/usr/local/bin/mktemp", hold_double_text("mktemp"));
  ServerDouble ip(sb, "/usr/local/bin/ip", hold_double_text("ip"));
  ServerDouble paste(sb, "/usr/local/bin/paste", hold_double_text("paste"));

  auto manual = [](const char* user, const char* pass) {
    ManageRequest r;
    r.kind = ManageKind::SetAuth;
    r.auth = AuthPlan{ProxyAuth::Manual, user, pass, {}};
    return r;
  };
  ManageRequest del;
  del.kind = ManageKind::DeleteLast;
  del.count = 1;
  enum class Ends { Cancelled, TooLate, Cut };
  struct Case {
    const char* what;
    AddressKind kind;
    ManageRequest request;
    std::string tool;  // mktemp: the script's first step; ip, paste: inside the change
    Ends ends;
  };
  const Case cases[] = {
      {"IPv4 credentials, before the change", AddressKind::Ipv4, manual("veli", "Gizli.456"), "mktemp",
       Ends::Cancelled},
      {"IPv4 credentials, during the change", AddressKind::Ipv4, manual("veli", "Gizli.456"), "ip", Ends::TooLate},
      {"IPv6 deletion, before the change", AddressKind::Ipv6, del, "mktemp", Ends::Cancelled},
      {"IPv6 deletion, during the change", AddressKind::Ipv6, del, "paste", Ends::TooLate},
      {"IPv4 credentials, cut off half-way", AddressKind::Ipv4, manual("ayse", "Gizli.789"), "ip", Ends::Cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ipv4 = c.kind == AddressKind::Ipv4;
    const std::string dir = ipv4 ? "/root/3proxy-ipv4" : "/root/3proxy";
    const std::string files =
        "cd " + dir + " && cat .meta proxies 3proxy.cfg proxyler.txt" + (ipv4 ? "" : " /root/ip.list");
    const std::string held_before = on_server(sb, files);
    const std::string list_before = on_server(sb, "cat " + dir + "/proxyler.txt");
    on_server(sb, "rm -f /root/.qj-test-held-*; : > /root/.qj-test-hold-" + c.tool);
    ManageOpRequest req{params(sb), c.request, c.kind};
    Finished f = run_job_to_end(
        [req](JobContext ctx) { return op_manage(std::move(ctx), req); },
        [&](const OpsContext& ops, uint64_t id) {
          for (int i = 0; i < 1200 && sbx::server(sb, "test -s /root/.qj-test-held-" + c.tool).exit_code != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          cancel_job_id(ops, id);
          // The job now waits on the server; let it wait a while.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          // Killed in the middle of its change: what the job then finds.
          if (c.ends == Ends::Cut) on_server(sb, "kill -KILL $(cat /root/.qj-test-held-" + c.tool + ")");
          on_server(sb, "rm -f /root/.qj-test-hold-" + c.tool);
        });
    EXPECT_TRUE(has(f.log, "İptal istendi; değişikliğin sunucuda uygulanıp uygulanmadığı denetleniyor…\n")) << f.log;
    // Nothing of the run is left running, and no mark of a change in progress.
    EXPECT_EQ(on_server(sb, "pgrep -f '^timeout 300 bash'; ls -d " + dir + "/.qj-change.* 2>/dev/null; true"), "");
    const std::string list_now = on_server(sb, "cat " + dir + "/proxyler.txt");
    if (c.ends == Ends::Cancelled) {
      EXPECT_EQ(f.status, JobStatus::cancelled()) << f.log;
      EXPECT_TRUE(f.updates.empty());
      EXPECT_EQ(on_server(sb, files), held_before);
      continue;
    }
    // The window is told what the server holds: the list first, then the status.
    ASSERT_EQ(f.updates.size(), 2u) << f.log;
    ASSERT_TRUE(f.updates[0].list);
    EXPECT_EQ(f.updates[0].list->kind, c.kind);
    EXPECT_EQ(f.updates[0].list->text + "\n", list_now);
    const Installation* inst = installation(f.updates[1].status ? &*f.updates[1].status : nullptr, ipv4);
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->count, proxies(list_now).size());
    if (c.ends == Ends::Cut) {
      EXPECT_EQ(f.status, JobStatus::failed("İptal isteği değişikliği yarıda kesti; değişiklik sunucuda kısmen "
                                            "uygulanmış olabilir. Sunucudaki güncel liste ve durum alındı; "
                                            "ayarları denetleyin."))
          << f.log;
      continue;
    }
    const std::vector<Proxy> all = proxies(list_now);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(inst->running);
    if (ipv4) {
      EXPECT_EQ(f.status, JobStatus::ok("Kimlik doğrulama: Tek kullanıcı/şifre · 1 proxy (iptal geç kaldı: "
                                        "değişiklik zaten uygulanıyordu)"))
          << f.log;
      EXPECT_EQ(all.front().user, "veli");
      EXPECT_EQ(exit_through(all.front(), "http://" + sb.echo_ipv4 + "/"), sb.server_ipv4);
      // The credentials the window kept before are refused now.
      const std::vector<Proxy> old = proxies(list_before);
      ASSERT_FALSE(old.empty());
      EXPECT_NE(exit_through(old.front(), "http://" + sb.echo_ipv4 + "/"), sb.server_ipv4);
    } else {
      EXPECT_EQ(f.status, JobStatus::ok("Son 1 proxy sil · 4 proxy (iptal geç kaldı: değişiklik zaten "
                                        "uygulanıyordu)"))
          << f.log;
      EXPECT_EQ(all.size(), 4u);
      EXPECT_EQ(proxies(list_before).size(), 5u);
      EXPECT_TRUE(exit_through(all.back(), "http://[" + sb.echo_ipv6 + "]/").starts_with("2001:db8:100:"));
    }
  }
  on_server(sb, "rm -f /root/.qj-test-hold-* /root/.qj-test-held-*");
  clean_server(sb);
}

}  // namespace
}  // namespace qj
