// The command line's argument rules, its update lines and its log follower, as pure functions.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.hpp"

namespace qj {
namespace {

using Args = std::vector<std::string>;

// Each case gives the arguments, the QJ_PASS value passed in directly (nullopt means the variable
// is unset) and the Server fields expected back. The defaults are an empty host, port 22, user
// root and password login. A port is taken only as digits with at most one leading '+' and at most
// 65535, so "70000", "22a", " 22", "++22", "-22" and "" all leave 22. Host and user keep their
// spaces as typed, but an empty user falls back to root.
TEST(CliOptions, ConnectionRecord) {
  struct Case {
    Args args;
    // The QJ_PASS value is handed to cli_server as an argument rather than read from the
    // environment, so these cases stay independent of the test process.
    std::optional<std::string> qj_pass;
    std::string host;
    uint16_t port;
    std::string user;
    AuthMethod method;
    std::string password, key, host_key;
  };
  const std::vector<Case> cases = {
      {{"status"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--host", " [2001:db8::7] ", "--port", "+2222", "--user", " admin"}, std::nullopt,
       " [2001:db8::7] ", 2222, " admin", AuthMethod::Password, "", "", ""},
      {{"status", "--port", "70000"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--port", "22a"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--port", " 22"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--port", "++22"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--port", "-22"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--port", ""}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--port", "65535"}, std::nullopt, "", 65535, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--user", ""}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      // QJ_PASS wins over --pass, even when empty; without it --pass is used as typed.
      {{"status", "--pass", " p w "}, std::nullopt, "", 22, "root", AuthMethod::Password, " p w ", "", ""},
      {{"status", "--pass", "pw"}, std::string(""), "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--pass", "pw"}, std::string("env-pw"), "", 22, "root", AuthMethod::Password, "env-pw", "", ""},
      // A key file: neither password is read.
      {{"status", "--keyfile", "/k", "--pass", "pw"}, std::string("env"), "", 22, "root", AuthMethod::Key, "",
       "KEY:/k", ""},
      {{"status", "--keyfile", ""}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      // The word as the last argument is absent; the first occurrence counts; the action word counts too.
      {{"status", "--host"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--host", "a", "--host", "b"}, std::nullopt, "a", 22, "root", AuthMethod::Password, "", "", ""},
      {{"--host", "x"}, std::nullopt, "x", 22, "root", AuthMethod::Password, "", "", ""},
      {{"status", "--host", "--port", "2222"}, std::nullopt, "--port", 2222, "root", AuthMethod::Password, "", "",
       ""},
      {{"status", "--hostkey", "SHA256:abc"}, std::nullopt, "", 22, "root", AuthMethod::Password, "", "",
       "SHA256:abc"},
  };
  // The last two cases show that each option is looked up on its own over all arguments. In
  // {"status","--host","--port","2222"} the host becomes "--port", and "--port" is still found
  // with 2222 after it.
  for (const Case& c : cases) {
    std::string where;
    // Each argument is bracketed so empty or space-padded ones show in a failure. For example
    // {"status","--port",""} prints as "[status][--port][]".
    for (const auto& a : c.args) where += "[" + a + "]";
    // The key text comes only from the reader passed here. An expected key of "KEY:/k" therefore
    // shows the --keyfile path reached the reader unchanged, and an empty key shows the reader's
    // result was not used.
    Server s = cli_server(c.args, c.qj_pass, [](const std::string& p) { return "KEY:" + p; });
    EXPECT_EQ(s.host, c.host) << where;
    EXPECT_EQ(s.port, c.port) << where;
    EXPECT_EQ(s.user, c.user) << where;
    EXPECT_EQ(s.method, c.method) << where;
    EXPECT_EQ(s.password, c.password) << where;
    EXPECT_EQ(s.key, c.key) << where;
    EXPECT_EQ(s.host_key, c.host_key) << where;
    // No argument in any case sets a name or a passphrase, so both must stay empty.
    EXPECT_EQ(s.name, "") << where;
    EXPECT_EQ(s.passphrase, "") << where;
  }
}

// Kind words match in any ASCII letter case but otherwise exactly: surrounding spaces, prefixes,
// extra digits and the dotted capital "İ" are all refused. The refusal quotes the text as given,
// and a missing option means IPv6.
TEST(CliOptions, KindActionAndNumbers) {
  // Either set in any letter case (the program prints "IPv4" and "Ipv4"), IPv6 without the option, and
  // nothing else: a word taken as the other set would act on the wrong customers' proxies.
  const std::vector<std::pair<std::optional<std::string>, std::expected<AddressKind, std::string>>> kinds = {
      {"ipv4", AddressKind::Ipv4},
      {"IPv4", AddressKind::Ipv4},
      {"IPV4", AddressKind::Ipv4},
      {"ipv6", AddressKind::Ipv6},
      {"IPv6", AddressKind::Ipv6},
      {std::nullopt, AddressKind::Ipv6},
      {"", std::unexpected(R"(--kind "": ipv4 ya da ipv6 olmalı)")},
      {" ipv4", std::unexpected(R"(--kind " ipv4": ipv4 ya da ipv6 olmalı)")},
      {"v4", std::unexpected(R"(--kind "v4": ipv4 ya da ipv6 olmalı)")},
      {"ipv46", std::unexpected(R"(--kind "ipv46": ipv4 ya da ipv6 olmalı)")},
      {"İpv4", std::unexpected(R"(--kind "İpv4": ipv4 ya da ipv6 olmalı)")},
      {"4", std::unexpected(R"(--kind "4": ipv4 ya da ipv6 olmalı)")},
  };
  // value_or labels the missing-option case in failure output, since an empty string is a separate
  // case that is refused.
  for (const auto& [text, want] : kinds) EXPECT_EQ(cli_kind(text), want) << text.value_or("(none)");

  // Action words match exactly and in lower case only. An empty, misspelt or capitalised word
  // ("strat", "Stop") becomes Refresh rather than an error.
  const std::vector<std::pair<std::string, ServiceAction>> actions = {
      {"start", ServiceAction::Start},         {"stop", ServiceAction::Stop},
      {"restart", ServiceAction::Restart},     {"logs", ServiceAction::Logs},
      {"log_clear", ServiceAction::ClearLogs}, {"rotation_status", ServiceAction::RotationStatus},
      {"uninstall", ServiceAction::Uninstall}, {"", ServiceAction::Refresh},
      {"strat", ServiceAction::Refresh},       {"Stop", ServiceAction::Refresh}};
  for (const auto& [text, want] : actions) EXPECT_EQ(cli_service_action(text), want) << text;

  // cli_number accepts one optional '+' and then only digits, up to the uint32 maximum. Here
  // 4294967295 is accepted and 4294967296 overflows to nullopt, as do a lone "+", spaces on either
  // side, letters and a minus sign.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> numbers = {
      {"0", 0u},           {"+7", 7u},   {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"abc", std::nullopt},
      {"-1", std::nullopt}};
  for (const auto& [text, want] : numbers) EXPECT_EQ(cli_number(text), want) << text;
}

TEST(CliOptions, ManageRequests) {
  // req starts from a default ManageRequest and applies one setter, so each expected value differs
  // from the default only in the fields named. The auth requests set only auth and leave kind at
  // its default value.
  auto req = [](auto set) {
    ManageRequest r;
    set(r);
    return r;
  };
  struct Case {
    std::string text;
    AddressKind kind;
    ManageRequest want;
  };
  // Several names behave differently per set. For instance del allows a larger count for IPv6 than
  // for IPv4, and the IPv4-only refusals are listed in the next test.
  const AddressKind v4 = AddressKind::Ipv4, v6 = AddressKind::Ipv6;
  const std::vector<Case> cases = {
      {"auth_random", v6, req([](ManageRequest& r) { r.auth.kind = ProxyAuth::Random; })},
      {"auth_none", v4, req([](ManageRequest& r) { r.auth.kind = ProxyAuth::None; })},
      {"auth_none:ignored", v6, req([](ManageRequest& r) { r.auth.kind = ProxyAuth::None; })},
      {"auth_manual:bob:p@ss", v6, req([](ManageRequest& r) {
         r.auth.kind = ProxyAuth::Manual;
         r.auth.user = "bob";
         r.auth.pass = "p@ss";
       })},
      // User and password are sent trimmed, as the window sends them.
      {"auth_manual: bob.k : pw1 ", v4, req([](ManageRequest& r) {
         r.auth.kind = ProxyAuth::Manual;
         r.auth.user = "bob.k";
         r.auth.pass = "pw1";
       })},
      {"regen_pass", v6, req([](ManageRequest& r) { r.kind = ManageKind::RenewPasswords; })},
      {"wl_add:1.2.3.4, 5.6.7.8,,", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::WhitelistAdd;
         r.ips = {"1.2.3.4", "5.6.7.8"};
       })},
      {"wl_add:2001:db8::7", v4, req([](ManageRequest& r) {
         r.kind = ManageKind::WhitelistAdd;
         r.ips = {"2001:db8::7"};
       })},
      {"wl_clear", v6, req([](ManageRequest& r) { r.kind = ManageKind::WhitelistClear; })},
      {"add", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::AddProxies;
         r.count = 1;
       })},
      {"add:+50", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::AddProxies;
         r.count = 50;
       })},
      {"addip: 198.18.1.9", v4, req([](ManageRequest& r) {
         r.kind = ManageKind::AddIp;
         r.address = "198.18.1.9";
       })},
      {"del", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::DeleteLast;
         r.count = 1;
       })},
      {"del:99999", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::DeleteLast;
         r.count = 99999;
       })},
      {"del:255", v4, req([](ManageRequest& r) {
         r.kind = ManageKind::DeleteLast;
         r.count = 255;
       })},
      {"log_on", v4, req([](ManageRequest& r) {
         r.kind = ManageKind::SetLog;
         r.log_on = true;
       })},
      {"log_off:x", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::SetLog;
         r.log_on = false;
       })},
      {"rot_on", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::SetRotation;
         r.minutes = 10;
       })},
      {"rot_on:60", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::SetRotation;
         r.minutes = 60;
       })},
      {"rot_off", v6, req([](ManageRequest& r) { r.kind = ManageKind::RotationOff; })},
      {"rot_now", v6, req([](ManageRequest& r) { r.kind = ManageKind::RotateNow; })},
      {"port", v4, req([](ManageRequest& r) {
         r.kind = ManageKind::SetPort;
         r.port = 20000;
       })},
      {"port:1025", v6, req([](ManageRequest& r) {
         r.kind = ManageKind::SetPort;
         r.port = 1025;
       })},
      {"port:+65000", v4, req([](ManageRequest& r) {
         r.kind = ManageKind::SetPort;
         r.port = 65000;
       })},
  };
  for (const Case& c : cases) {
    auto got = cli_manage_request(c.text, c.kind);
    // ASSERT stops before *got is read on an error. The streamed got.error() is evaluated only
    // when the assertion fails, which is exactly when an error is present to read.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }

  // Without "user:password" the request is refused, naming what is missing.
  auto none = cli_manage_request("auth_manual", v6);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("kullanıcı adı ve şifre eksik"), std::string::npos);
  // With "bob" given, only the password is missing, and the message must not mention the user
  // name.
  auto no_pass = cli_manage_request("auth_manual:bob", v6);
  ASSERT_FALSE(no_pass.has_value());
  EXPECT_NE(no_pass.error().find("şifre eksik"), std::string::npos);
  EXPECT_EQ(no_pass.error().find("kullanıcı adı"), std::string::npos);
}

// Every value the command line cannot read as meant is refused with the part it could not read, never
// turned into a default or into another request: these change customers' proxies.
TEST(CliOptions, UnreadableManageValuesAreRefused) {
  // The full list of request names is appended to every unknown-name error and to the empty-input
  // error, so the user sees what is accepted.
  const std::string names =
      "(adlar: auth_random, auth_none, auth_manual, regen_pass, wl_add, wl_clear, add, addip, del, log_on, log_off, "
      "rot_on, rot_off, rot_now, port)";
  struct Case {
    std::string text;
    AddressKind kind;
    std::string err;
  };
  const AddressKind v4 = AddressKind::Ipv4, v6 = AddressKind::Ipv6;
  std::string many_ips = "198.51.100.1";
  for (int i = 2; i <= 51; ++i) many_ips += ",198.51.100." + std::to_string(i);
  // Every message has the form --manage "<text>": <reason>. A value that cli_number rejects gets a
  // "<value>" not-a-number part before the range rule, while a number outside the range gets only
  // the rule. So "port:4294967296" is reported as not a number because it overflows uint32, while
  // "port:1024" only breaks the 1025-65000 range. del allows 1-99999 on IPv6 but 1-255 on IPv4,
  // and " 3" is not trimmed here, unlike the addip value.
  const std::vector<Case> cases = {
      {"port:-1", v6, R"(--manage "port:-1": "-1" bir sayı değil; Port 1025-65000 arası olmalı)"},
      {"port:1e4", v4, R"(--manage "port:1e4": "1e4" bir sayı değil; Port 1025-65000 arası olmalı)"},
      {"port:", v6, R"(--manage "port:": "" bir sayı değil; Port 1025-65000 arası olmalı)"},
      {"port:1024", v6, R"(--manage "port:1024": Port 1025-65000 arası olmalı)"},
      {"port:65001", v4, R"(--manage "port:65001": Port 1025-65000 arası olmalı)"},
      {"port:4294967296", v6,
       R"(--manage "port:4294967296": "4294967296" bir sayı değil; Port 1025-65000 arası olmalı)"},
      {"bogus:1", v6, R"(--manage "bogus:1": bilinmeyen istek adı "bogus" )" + names},
      {"auth-none", v4, R"(--manage "auth-none": bilinmeyen istek adı "auth-none" )" + names},
      {":5", v6, R"(--manage ":5": bilinmeyen istek adı "" )" + names},
      {"", v6, "yönetim isteği verilmedi: --manage AD[:DEĞER] gerekli " + names},
      {"del:-1", v6, R"(--manage "del:-1": "-1" bir sayı değil; Silinecek sayı 1 ile 99999 arasında olmalı)"},
      {"del:0", v6, R"(--manage "del:0": Silinecek sayı 1 ile 99999 arasında olmalı)"},
      {"del:256", v4, R"(--manage "del:256": Silinecek sayı 1 ile 255 arasında olmalı)"},
      {"del: 3", v6, R"(--manage "del: 3": " 3" bir sayı değil; Silinecek sayı 1 ile 99999 arasında olmalı)"},
      {"add:abc", v6, R"(--manage "add:abc": "abc" bir sayı değil; Eklenecek proxy sayısı 1-100000 olmalı)"},
      {"add:0", v6, R"(--manage "add:0": Eklenecek proxy sayısı 1-100000 olmalı)"},
      {"add:100001", v6, R"(--manage "add:100001": Eklenecek proxy sayısı 1-100000 olmalı)"},
      {"add:5", v4, R"(--manage "add:5": IPv4 setinde adet ile proxy ekleme yok; IPv4 setine IP eklenir)"},
      {"rot_on:-1", v6, R"(--manage "rot_on:-1": "-1" bir sayı değil; Rotasyon aralığı 1-60 dakika olmalı)"},
      {"rot_on:0", v6, R"(--manage "rot_on:0": Rotasyon aralığı 1-60 dakika olmalı)"},
      {"rot_on:61", v6, R"(--manage "rot_on:61": Rotasyon aralığı 1-60 dakika olmalı)"},
      {"rot_on:10", v4, R"(--manage "rot_on:10": IPv4 setinde adres rotasyonu yok)"},
      {"rot_now", v4, R"(--manage "rot_now": IPv4 setinde adres rotasyonu yok)"},
      {"rot_off", v4, R"(--manage "rot_off": IPv4 setinde adres rotasyonu yok)"},
      {"addip:198.18.1.9", v6,
       R"(--manage "addip:198.18.1.9": IPv6 setinde IP ekleme yok; IP eklemek IPv4 setine özgü)"},
      {"addip:127.0.0.1", v4,
       R"(--manage "addip:127.0.0.1": 127.0.0.1 geri döngü (loopback) adresi; bu adresteki proxy'ye dışarıdan ulaşılamaz)"},
      {"addip:10.1.2.3", v4,
       R"(--manage "addip:10.1.2.3": 10.1.2.3 özel ağ adresi; bu adresteki proxy'ye internetten ulaşılamaz)"},
      {"addip:172.31.0.9", v4,
       R"(--manage "addip:172.31.0.9": 172.31.0.9 özel ağ adresi; bu adresteki proxy'ye internetten ulaşılamaz)"},
      {"addip:192.168.1.1", v4,
       R"(--manage "addip:192.168.1.1": 192.168.1.1 özel ağ adresi; bu adresteki proxy'ye internetten ulaşılamaz)"},
      {"addip:169.254.0.1", v4,
       R"(--manage "addip:169.254.0.1": 169.254.0.1 internete açık bir adres değil; bu adresteki proxy'ye dışarıdan )"
       R"(ulaşılamaz)"},
      {"addip:1.2.3", v4, R"(--manage "addip:1.2.3": Geçerli bir IPv4 adresi girin)"},
      {"addip:", v4, R"(--manage "addip:": Geçerli bir IPv4 adresi girin)"},
      {"addip:1.2.3.4\n5", v4, R"(--manage "addip:1.2.3.4\n5": Geçerli bir IPv4 adresi girin)"},
      // User names and passwords the proxies cannot take, and whitelists that are no address lists, are
      // refused here with the window's messages, never sent for the server to refuse.
      {"auth_manual:b:pass", v6,
       R"(--manage "auth_manual:b:***": Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -))"},
      {"auth_manual:bo b:pass", v4,
       R"(--manage "auth_manual:bo b:***": Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -))"},
      {"auth_manual::pass", v6,
       R"(--manage "auth_manual::***": Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -))"},
      {"auth_manual:" + std::string(33, 'u') + ":pass", v6,
       R"(--manage "auth_manual:)" + std::string(33, 'u') +
           R"(:***": Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -))"},
      {"auth_manual:bob:pa:ss", v6,
       R"(--manage "auth_manual:bob:***": Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -))"},
      {"auth_manual:bob: pw ", v4,
       R"(--manage "auth_manual:bob:***": Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -))"},
      {"auth_manual:bob:", v6,
       R"(--manage "auth_manual:bob:***": Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -))"},
      {"auth_manual:bob:şifre", v6,
       R"(--manage "auth_manual:bob:***": Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -))"},
      {"auth_manual:bob:pw\nx", v6,
       R"(--manage "auth_manual:bob:***": Şifre satır sonu ya da kontrol karakteri içeremez)"},
      {"auth_manual:\nbob:pass", v6,
       R"(--manage "auth_manual:\nbob:***": Kullanıcı adı satır sonu ya da kontrol karakteri içeremez)"},
      {"wl_add:198.51.100.2\r,1.2.3.4", v4,
       R"(--manage "wl_add:198.51.100.2\r,1.2.3.4": Beyaz liste IP'si satır sonu ya da kontrol karakteri içeremez)"},
      {"wl_add", v4, R"(--manage "wl_add": Beyaz liste için en az bir IP girin)"},
      {"wl_add:", v6, R"(--manage "wl_add:": Beyaz liste için en az bir IP girin)"},
      {"wl_add: , ,", v6, R"(--manage "wl_add: , ,": Beyaz liste için en az bir IP girin)"},
      {"wl_add:1.2.3.4,1.2.3", v4, R"(--manage "wl_add:1.2.3.4,1.2.3": Geçersiz IP: 1.2.3)"},
      {"wl_add:1.2.3.4;5.6.7.8", v6, R"(--manage "wl_add:1.2.3.4;5.6.7.8": Geçersiz IP: 1.2.3.4;5.6.7.8)"},
      {"wl_add:example.com", v6, R"(--manage "wl_add:example.com": Geçersiz IP: example.com)"},
      {"wl_add:1.2.3.0/24", v4, R"(--manage "wl_add:1.2.3.0/24": Geçersiz IP: 1.2.3.0/24)"},
      {"wl_add:" + many_ips, v6, R"(--manage "wl_add:)" + many_ips + R"(": En fazla 50 IP)"},
  };
  for (const Case& c : cases) {
    auto got = cli_manage_request(c.text, c.kind);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.err) << c.text;
  }
}

// cli_key_text returns the file's text with a leading UTF-8 byte order mark removed and CRLF kept
// as is. It returns an empty string for bytes that are not UTF-8 (0xFF 0xFE), for a multibyte
// sequence cut off at the end (a lone 0xC5) and for a missing file.
TEST(CliOptions, KeyFileMustBeUtf8Text) {
  namespace fs = std::filesystem;
  // The process id in the directory name keeps concurrent test runs from writing over each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("qj-cli-key-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before cli_key_text opens the path.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  EXPECT_EQ(cli_key_text(write("ok", "-----BEGIN-----\nşifre\n")), "-----BEGIN-----\nşifre\n");
  EXPECT_EQ(cli_key_text(write("bom", "\xEF\xBB\xBF-----BEGIN-----\r\n")), "-----BEGIN-----\r\n");
  EXPECT_EQ(cli_key_text(write("bad", std::string("abc\xff\xfe", 5))), "");
  EXPECT_EQ(cli_key_text(write("cut", std::string("ab\xc5", 3))), "");
  EXPECT_EQ(cli_key_text((dir / "missing").string()), "");
  // Removed at the end. An assertion failure above does not skip this, because EXPECT failures do
  // not return.
  fs::remove_all(dir);
}

// update_lines prints only some JobUpdate fields. An update carrying just the host key, system and
// installed kind yields no text at all.
TEST(CliOutput, UpdateLines) {
  struct Case {
    JobUpdate update;
    std::string want;
  };
  std::vector<Case> cases;
  {
    JobUpdate u;
    u.host_key = "SHA256:x";
    u.system = "Debian";
    u.installed_kind = AddressKind::Ipv4;
    cases.push_back({u, ""});
  }
  {
    JobUpdate u;
    u.list = ListPart{"1.1.1.1:1:a:b\r\n2.2.2.2:2:c:d", AddressKind::Ipv4, 2};
    u.service_state = ServiceState{AddressKind::Ipv4, true};
    cases.push_back({u,
                     "\n[güncelleme] Ipv4 liste: 2 proxy, ilk satır: 1.1.1.1:1:a:b\n"
                     "[güncelleme] çalışma (Ipv4, true)\n"});
  }
  {
    JobUpdate u;
    u.list = ListPart{"", AddressKind::Ipv6, 0};
    // An empty list still prints its line, with an empty first line after the label.
    cases.push_back({u, "\n[güncelleme] Ipv6 liste: 0 proxy, ilk satır: \n"});
  }
  {
    JobUpdate u;
    InstallStatus st;
    Installation a;
    a.dir = "/root/3proxy";
    a.running = true;
    a.count = 3;
    // The PASS entry is left out of the printed meta while the others keep their order. Quotes and
    // backslashes in values are escaped: a"b\c prints as "a\"b\\c".
    a.meta = {{"AUTH", "proxy2"}, {"PASS", "gizli"}, {"USER", "a\"b\\c"}, {"IPV6", "2001:db8::"}};
    Installation b;
    b.dir = "/root/3proxy-ipv4";
    // The installation's kind is printed as Some(Ipv4) when ipv4 is set and Some(Ipv6) otherwise.
    // This one's running and count keep their defaults of false and 0.
    b.ipv4 = true;
    st.installations = {a, b};
    st.rotation = 15;
    st.uptime = 3600;
    st.load = "0.10 0.20 0.30";
    st.mem = "120/2000";
    u.status = st;
    cases.push_back({u,
                     "[güncelleme] kurulum Some(Ipv6) çalışıyor=true adet=3 meta=[(\"AUTH\", \"proxy2\"), (\"USER\", "
                     "\"a\\\"b\\\\c\"), (\"IPV6\", \"2001:db8::\")]\n"
                     "[güncelleme] kurulum Some(Ipv4) çalışıyor=false adet=0 meta=[]\n"
                     "[güncelleme] rotasyon=15 uptime=3600 load=0.10 0.20 0.30 mem=120/2000\n"});
  }
  {
    JobUpdate u;
    u.status = InstallStatus{};
    // A default status has no installations, so only the summary line is printed, with zeros and
    // empty strings.
    cases.push_back({u, "[güncelleme] rotasyon=0 uptime=0 load= mem=\n"});
  }
  {
    JobUpdate u;
    ScanResult r;
    // The IPv4 suggestion is printed as is, while the IPv6 prefix and subnet print as Some("...")
    // or None.
    r.ipv4_suggestion = "198.18.0.2, 198.18.1.2";
    r.ipv6_suggestion = "2001:db8:100::2";
    r.subnet_suggestion = "64";
    r.ipv6_reachable = true;
    u.scan = r;
    cases.push_back({u, "[güncelleme] probe öneri ipv4=198.18.0.2, 198.18.1.2 prefix=Some(\"2001:db8:100::2\")/"
                        "Some(\"64\") ipv6_ok=true nat=false\n"});
    // u is reused with only scan replaced. No other field was set, so again only the probe line is
    // expected.
    u.scan = ScanResult{};
    u.scan->behind_nat = true;
    cases.push_back({u, "[güncelleme] probe öneri ipv4= prefix=None/None ipv6_ok=false nat=true\n"});
  }
  {
    JobUpdate u;
    // The line count splits the text on '\n', so "a\nb\nc" gives 3 and "" gives 0.
    u.logs = FetchedLogs{AddressKind::Ipv6, "a\nb\nc", 99, true};
    u.rotation = RotationInfo{0, std::nullopt};
    u.removed_kind = AddressKind::Ipv6;
    cases.push_back({u,
                     "[güncelleme] log açık=true boyut=99 satır=3\n"
                     "[güncelleme] rotasyon (0, None)\n"
                     "[güncelleme] kaldırıldı Ipv6\n"});
    // u is reset so the removed kind from the previous case does not print again.
    u = JobUpdate{};
    u.logs = FetchedLogs{AddressKind::Ipv4, "", 0, false};
    u.rotation = RotationInfo{10, 1700000000};
    cases.push_back({u,
                     "[güncelleme] log açık=false boyut=0 satır=0\n"
                     "[güncelleme] rotasyon (10, Some(1700000000))\n"});
  }
  for (const Case& c : cases) EXPECT_EQ(update_lines(c.update), c.want);
}

// next takes the whole current log text and returns only what was not printed yet. When the text
// no longer starts with what was printed, it returns log_cut_notice and then the whole text. A
// newline goes before the notice only when the previous output left a line unfinished.
TEST(CliOutput, LogFollowerGoesOnAfterACut) {
  LogFollower f;
  // Empty text prints nothing and leaves nothing recorded as printed.
  EXPECT_EQ(f.next(""), "");
  EXPECT_EQ(f.next("abc\n"), "abc\n");
  // The same text again has nothing new, so the result is empty.
  EXPECT_EQ(f.next("abc\n"), "");
  // Only "def" is new, and it leaves the printed output without a final newline.
  EXPECT_EQ(f.next("abc\ndef"), "def");
  // Cut to a shorter tail: one notice line (after the unfinished line is closed), then the whole kept tail.
  EXPECT_EQ(f.next("ef"), "\n" + std::string(log_cut_notice) + "ef");
  // "ef\nghi\n" starts with the "ef" just printed, so only "\nghi\n" is new.
  EXPECT_EQ(f.next("ef\nghi\n"), "\nghi\n");
  // Cut and grown past the printed length again: noticed by the text, not the length.
  EXPECT_EQ(f.next("XXXXXXXXXXXXXXXXXXXXXXXX"), std::string(log_cut_notice) + "XXXXXXXXXXXXXXXXXXXXXXXX");
  // The appended "ş" is two bytes in UTF-8, and both are returned together as the new part.
  EXPECT_EQ(f.next("XXXXXXXXXXXXXXXXXXXXXXXXş"), "ş");
}

}  // namespace
}  // namespace qj
