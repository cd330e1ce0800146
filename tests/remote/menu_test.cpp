// The menu numbers that the program answers the installers with, against the installers it carries. Each
// management request's answers (manage_answers) go to the joined script as the server would run it, with
// every function that changes something replaced by a stub that prints its name and arguments: a menu
// whose entries were renumbered sends a request to the wrong action, which no fixed answer string shows.
// The same for the installation form: deploy_answers of a form goes to the installer's real form, with
// the steps after it replaced by a stub that prints every value the form stored; questions that moved
// give other values, or a refusal.
// Also the two programs the installers write out (rotat.sh and the IPv6 clean-up), read by bash -n and
// shellcheck as the server would run them.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "remote/payload.hpp"
#include "remote/spec.hpp"

namespace qj {
namespace {

namespace fs = std::filesystem;

// Runs `command`; its exit status and everything it printed (standard error joined in).
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The embedded script without its last lines (the root check and the start of the main menu), so that a
// test can replace functions before it starts the menu itself.
std::string script_definitions(bool ipv4) {
  const auto script = embedded_script(ipv4);
  if (!script) return "";
  const std::string tail = "\nif [ \"$(id -u)\" -ne 0 ]; then\n";
  const std::size_t at = script->rfind(tail);
  if (at == std::string::npos || script->find("\nqj_main() {", 0) == std::string::npos) return "";
  return script->substr(0, at + 1);
}

// What changes a set, or leaves this run: each prints "@ NAME ARGS" instead.
constexpr const char* kActions[] = {"qj_install",         "qj_set_port",     "qj_add_proxies", "qj_add_ip",
                                    "qj_delete_last",     "qj_set_auth",     "qj_renew",       "qj_whitelist_add",
                                    "qj_whitelist_clear", "qj_rotation_set", "qj_rotate_now",  "meta_set",
                                    "meta_del",           "qj_refresh"};

class InstallerMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qj-menu-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the installer's main menu over `answers` with the actions stubbed; the exit status and the lines
  // the stubs printed (without "@ "), and the whole output for messages.
  struct Outcome {
    int status = -1;
    std::vector<std::string> actions;
    std::string output;
  };
  Outcome run_menu(bool ipv4, const std::string& answers) {
    // A change marks its start inside the set's folder, which an installed set has.
    std::string stubs = "mkdir -p \"$D\"\n";
    for (const char* name : kActions)
      stubs += std::string(name) + "() { printf '@ %s\\n' \"" + name + "${*:+ $*}\"; }\n";
    return run_main(ipv4, stubs, answers);
  }

  // Runs the installer's main menu over `answers` with the real installation form and, after it, a stub
  // that prints what the form stored as one line "@ name=value ...". The IPv4 form checks its addresses
  // against the server's: here 198.51.100.7 and .8 on an interface and 203.0.113.9 as the address the
  // program reached the server at.
  Outcome run_install(bool ipv4, const std::string& answers) {
    std::string stubs;
    if (ipv4) {
      stubs =
          "QJ_PUBLIC_IPV4=203.0.113.9\n"
          "ip() { printf '%s\\n' '1: lo    inet 127.0.0.1/8 scope host lo' "
          "'2: eth0    inet 198.51.100.7/24 brd 198.51.100.255 scope global eth0' "
          "'2: eth0    inet 198.51.100.8/24 brd 198.51.100.255 scope global secondary eth0'; }\n"
          "qj_install_steps() { printf '@ addrs=%s proto=%s auth=%s user=%s pass=%s wl=%s start=%s log=%s\\n' "
          "\"$(paste -sd, \"$T/addrs\")\" \"$proto\" \"$auth\" \"$user\" \"$pass\" \"$wl\" \"$start\" \"$log\"; }\n";
    } else {
      stubs =
          "qj_install_steps() { printf '@ pfx=%s sub=%s count=%s proto=%s auth=%s user=%s pass=%s wl=%s log=%s "
          "rot=%s min=%s\\n' \"$pfx\" \"$sub\" \"$count\" \"$proto\" \"$auth\" \"$user\" \"$pass\" \"$wl\" "
          "\"$log\" \"$rot\" \"$min\"; }\n";
    }
    return run_main(ipv4, stubs, answers);
  }

  Outcome run_main(bool ipv4, const std::string& stubs, const std::string& answers) {
    const std::string defs = script_definitions(ipv4);
    EXPECT_FALSE(defs.empty()) << "the embedded " << (ipv4 ? "IPv4" : "IPv6") << " script has no menu";
    const std::string text = defs + "D=$T/none OTHER=$T/other IPLIST=$T/none/ip.list CLEANUP=$T/none/ip.list3.sh\n" +
                             stubs + "qj_need_install() { :; }\nqj_summary() { :; }\nqj_main\n";
    const fs::path script = dir_ / (ipv4 ? "ipv4.sh" : "ipv6.sh");
    const fs::path input = dir_ / "answers";
    std::ofstream(script, std::ios::binary) << text;
    std::ofstream(input, std::ios::binary) << answers;
    auto [status, output] = run("bash '" + script.string() + "' <'" + input.string() + "'");
    Outcome out{status, {}, output};
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("@ ")) out.actions.push_back(line.substr(2));
    return out;
  }

  fs::path dir_;
};

ManageRequest request(ManageKind kind) {
  ManageRequest r;
  r.kind = kind;
  return r;
}

TEST_F(InstallerMenus, EveryManagementRequestReachesItsAction) {
  struct Case {
    std::string what;
    ManageRequest request;
    bool ipv4;
    std::vector<std::string> actions;
  };
  ManageRequest manual = request(ManageKind::SetAuth);
  manual.auth = AuthPlan{ProxyAuth::Manual, "kullanici", "Sifre_12", {}};
  ManageRequest open = request(ManageKind::SetAuth);
  open.auth.kind = ProxyAuth::None;
  ManageRequest wl = request(ManageKind::WhitelistAdd);
  wl.ips = {"198.51.100.7", "2001:db8::5"};
  ManageRequest add = request(ManageKind::AddProxies);
  add.count = 25;
  ManageRequest add_ip = request(ManageKind::AddIp);
  add_ip.address = "203.0.113.20";
  ManageRequest del = request(ManageKind::DeleteLast);
  del.count = 3;
  ManageRequest rot = request(ManageKind::SetRotation);
  rot.minutes = 15;
  ManageRequest port = request(ManageKind::SetPort);
  port.port = 20000;

  std::vector<Case> cases;
  for (const bool ipv4 : {false, true}) {
    cases.push_back({"random credentials", request(ManageKind::SetAuth), ipv4, {"qj_set_auth proxy1"}});
    cases.push_back({"one user", manual, ipv4, {"qj_set_auth proxy2 kullanici Sifre_12"}});
    cases.push_back({"no credentials", open, ipv4, {"qj_set_auth proxy3"}});
    cases.push_back({"renew passwords", request(ManageKind::RenewPasswords), ipv4, {"qj_renew"}});
    cases.push_back({"whitelist add", wl, ipv4, {"qj_whitelist_add 198.51.100.7,2001:db8::5"}});
    cases.push_back({"whitelist clear", request(ManageKind::WhitelistClear), ipv4, {"qj_whitelist_clear"}});
    cases.push_back({"delete last", del, ipv4, {"qj_delete_last 3"}});
    cases.push_back({"log on", request(ManageKind::SetLog), ipv4, {"meta_set LOG on", "qj_refresh"}});
    cases.push_back({"start port", port, ipv4, {"qj_set_port 20000"}});
  }
  cases.push_back({"add proxies", add, false, {"qj_add_proxies 25"}});
  cases.push_back({"rotation every 15 minutes", rot, false, {"qj_rotation_set 15"}});
  cases.push_back({"rotation off", request(ManageKind::RotationOff), false, {"qj_rotation_set 0"}});
  cases.push_back({"rotate now", request(ManageKind::RotateNow), false, {"qj_rotate_now"}});
  cases.push_back({"add address", add_ip, true, {"qj_add_ip 203.0.113.20"}});

  std::set<ManageKind> covered;
  for (const Case& c : cases) {
    const std::string where = c.what + (c.ipv4 ? " (IPv4)" : " (IPv6)");
    ASSERT_TRUE(check_manage_request(c.request).has_value()) << where;
    const Outcome out = run_menu(c.ipv4, manage_answers(c.request));
    EXPECT_EQ(out.actions, c.actions) << where << ":\n" << out.output;
    EXPECT_EQ(out.status, 0) << where << ":\n" << out.output;
    EXPECT_EQ(out.output.find("Gecersiz secim"), std::string::npos) << where << ":\n" << out.output;
    covered.insert(c.request.kind);
  }
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(ManageKind::SetPort) + 1) << "a request kind has no case";
}

// Every kind of set, every authentication mode, log and rotation on and off: each field of the form
// reaches the installer's form as the value it stands for. (The firewall and self-test switches are the
// deployment's own steps, not answers: the forms without them send the same.)
TEST_F(InstallerMenus, DeployAnswersFillTheInstallationForm) {
  struct Case {
    std::string what;
    DeployForm form;
    std::string stored;
  };
  const auto v6 = [](std::string prefix, std::string subnet, std::string count) {
    DeployForm f;
    f.kind = AddressKind::Ipv6, f.prefix = std::move(prefix), f.subnet = std::move(subnet);
    f.count = std::move(count);
    return f;
  };
  const auto v4 = [](std::string addresses, std::string port) {
    DeployForm f;
    f.kind = AddressKind::Ipv4, f.ipv4 = std::move(addresses), f.port = std::move(port);
    return f;
  };
  std::vector<Case> cases;

  DeployForm f = v6("2001:DB8:0:1/64", "64", "100");
  f.rotation = true, f.rotation_min = "10";
  cases.push_back({"IPv6 /64, random credentials, rotation every 10 minutes", f,
                   "pfx=2001:db8:0:1 sub=64 count=100 proto=http auth=proxy1 user= pass= wl= log=off rot=on min=10"});
  f = v6("2001:db8:5", "48", "+25");
  f.protocol = ProxyProtocol::Socks5, f.auth = ProxyAuth::Manual, f.auth_user = " bob ", f.auth_pass = "Sifre_12";
  f.log = true, f.rotation = false, f.rotation_min = "99", f.disable_firewall = false;
  cases.push_back(
      {"IPv6 /48, one user, log on, rotation off, firewall kept", f,
       "pfx=2001:db8:5 sub=48 count=25 proto=socks auth=proxy2 user=bob pass=Sifre_12 wl= log=on rot=off min=0"});
  f = v6("2001:db8:abcd::1", "36", "1");
  f.auth = ProxyAuth::None, f.rotation = true, f.rotation_min = "60";
  cases.push_back({"IPv6 /36 from a full address, no credentials", f,
                   "pfx=2001:db8:a sub=36 count=1 proto=http auth=proxy3 user= pass= wl= log=off rot=on min=60"});
  f = v6("2a01:4f8", "32", "100000");
  f.protocol = ProxyProtocol::Socks5, f.auth = ProxyAuth::Whitelist, f.auth_ips = "198.51.100.7, 2001:db8::5";
  f.log = true, f.rotation = true, f.rotation_min = "1", f.selftest = false;
  cases.push_back({"IPv6 /32, whitelist, every minute", f,
                   "pfx=2a01:4f8 sub=32 count=100000 proto=socks auth=proxy4 user= pass= wl=198.51.100.7,2001:db8::5 "
                   "log=on rot=on min=1"});

  f = v4("", "20000");
  cases.push_back({"IPv4 main address, random credentials", f,
                   "addrs= proto=http auth=proxy1 user= pass= wl= start=20000 log=off"});
  f = v4("198.51.100.7", "+1025");
  f.protocol = ProxyProtocol::Socks5, f.auth = ProxyAuth::Manual, f.auth_user = "kullanici";
  f.auth_pass = "P.ss-w0rd!", f.log = true, f.disable_firewall = false;
  cases.push_back({"IPv4 one address, one user, log on, firewall kept", f,
                   "addrs=198.51.100.7 proto=socks auth=proxy2 user=kullanici pass=P.ss-w0rd! wl= start=1025 log=on"});
  f = v4(" 198.51.100.7 , ,198.51.100.8 ", "65000");
  f.auth = ProxyAuth::None, f.log = true;
  cases.push_back({"IPv4 two addresses, no credentials", f,
                   "addrs=198.51.100.7,198.51.100.8 proto=http auth=proxy3 user= pass= wl= start=65000 log=on"});
  f = v4("203.0.113.9", "30000");
  f.protocol = ProxyProtocol::Socks5, f.auth = ProxyAuth::Whitelist, f.auth_ips = "203.0.113.5";
  f.disable_firewall = false, f.selftest = false;
  cases.push_back({"IPv4 the reached address, whitelist", f,
                   "addrs=203.0.113.9 proto=socks auth=proxy4 user= pass= wl=203.0.113.5 start=30000 log=off"});

  for (const Case& c : cases) {
    const auto spec = validate_form(c.form);
    ASSERT_TRUE(spec.has_value()) << c.what << ": " << spec.error();
    const bool ipv4 = c.form.kind == AddressKind::Ipv4;
    const Outcome out = run_install(ipv4, deploy_answers(*spec));
    EXPECT_EQ(out.actions, std::vector<std::string>{c.stored}) << c.what << ":\n" << out.output;
    EXPECT_EQ(out.status, 0) << c.what << ":\n" << out.output;
    EXPECT_EQ(out.output.find("Gecersiz secim"), std::string::npos) << c.what << ":\n" << out.output;
  }
}

// The IPv4 set has no rotation: its installer refuses the entry and ends the run before anything changes.
TEST_F(InstallerMenus, RotationOnTheIpv4SetIsRefused) {
  ManageRequest rot = request(ManageKind::SetRotation);
  rot.minutes = 15;
  for (const ManageRequest& r : {rot, request(ManageKind::RotationOff), request(ManageKind::RotateNow)}) {
    const Outcome out = run_menu(true, manage_answers(r));
    EXPECT_TRUE(out.actions.empty()) << out.output;
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_NE(out.output.find("Gecersiz secim"), std::string::npos) << out.output;
  }
}

// rotat.sh of both sets and the IPv6 clean-up are written out of functions of the installer; written here
// into a scratch folder, they must read as whole programs on their own.
TEST_F(InstallerMenus, WrittenProgramsParse) {
  const bool have_shellcheck = run("command -v shellcheck").first == 0;
  for (const bool ipv4 : {false, true}) {
    const std::string defs = script_definitions(ipv4);
    ASSERT_FALSE(defs.empty());
    const fs::path out = dir_ / (ipv4 ? "v4" : "v6");
    fs::create_directories(out);
    const fs::path script = dir_ / "write.sh";
    std::ofstream(script, std::ios::binary) << defs << "CLEANUP=$1/ip.list3.sh\nqj_install_engine \"$1\"\n";
    const auto [status, output] = run("bash '" + script.string() + "' '" + out.string() + "'");
    ASSERT_EQ(status, 0) << output;
    std::vector<fs::path> written = {out / "rotat.sh"};
    if (!ipv4) written.push_back(out / "ip.list3.sh");
    for (const fs::path& file : written) {
      ASSERT_TRUE(fs::exists(file)) << file;
      const auto [st, text] = run("bash -n '" + file.string() + "'");
      EXPECT_EQ(st, 0) << file << ":\n" << text;
    }
    // rotat.sh is the installer's own functions, which the installer's check reads with their comments
    // (and the findings those comments waive); the clean-up is read here as it stands.
    if (!ipv4 && have_shellcheck) {
      const auto [st, text] = run("shellcheck -s bash '" + (out / "ip.list3.sh").string() + "'");
      EXPECT_EQ(st, 0) << text;
    }
  }
}

}  // namespace
}  // namespace qj
