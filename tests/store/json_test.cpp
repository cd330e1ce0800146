// The JSON form of the records: the compact text, the round trip, and the reader's accepted forms and
// refusal messages (with their positions).

#include <gtest/gtest.h>

#include <string>

#include "store/json.hpp"
#include "store/records.hpp"

namespace qj {
namespace {

Store sample_store() {
  Store s;
  s.next_id = 9;
  s.settings = Settings{120, 7, true};
  Server a = new_server(3);
  a.name = "Ana sunucu ç";
  a.host = "203.0.113.5";
  a.port = 2222;
  a.method = AuthMethod::Key;
  a.key = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
  a.passphrase = "p\"\\";
  a.host_key = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  a.note = "satır 1\r\nsatır 2\t\x01\x1f\x7f";
  a.kind = AddressKind::Ipv4;
  a.lists.push_back(SavedList{AddressKind::Ipv6, "1.2.3.4:1000:u:p\n", 1, 1700000000});
  a.lists.push_back(SavedList{AddressKind::Ipv4, "", 0, 18446744073709551615u});
  DeployForm f = default_deploy_form();
  f.kind = AddressKind::Ipv4;
  f.protocol = ProxyProtocol::Socks5;
  f.auth = ProxyAuth::Whitelist;
  f.auth_ips = "1.1.1.1, 2.2.2.2";
  f.log = true;
  a.last_form = f;
  a.last_result = "eski sonuç";
  Server b = new_server(7);
  b.host = "2001:db8::1";
  s.servers = {a, b};
  return s;
}

TEST(StoreJson, WritesTheCompactForm) {
  Store s;
  s.next_id = 2;
  Server srv = new_server(1);
  srv.host = "10.0.0.1";
  s.servers.push_back(srv);
  EXPECT_EQ(write_store_json(s),
            R"({"servers":[{"id":1,"name":"","host":"10.0.0.1","port":22,"user":"root","method":"Password",)"
            R"("password":"","key":"","passphrase":"","host_key":"","note":"","kind":null,"lists":[],)"
            R"("last_form":null,"last_result":""}],"settings":{"check_concurrency":50,"check_timeout":10,)"
            R"("dark":false},"next_id":2})");
}

TEST(StoreJson, EscapesOnlyWhatJsonNeeds) {
  Store s;
  Server srv = new_server(1);
  srv.note = "a\"b\\c\nç\b\f\r\t\x01\x7f/";
  s.servers.push_back(srv);
  std::string json = write_store_json(s);
  EXPECT_NE(json.find(R"("note":"a\"b\\c\nç\b\f\r\t\u0001)" "\x7f" R"(/")"), std::string::npos) << json;
}

TEST(StoreJson, RoundTrips) {
  Store s = sample_store();
  auto back = read_store_json(write_store_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  DeployForm f = *s.servers[0].last_form;
  auto form = read_deploy_form_json(write_deploy_form_json(f));
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(*form, f);
}

TEST(StoreJson, AcceptedForms) {
  auto empty = read_store_json(R"({"servers":[]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->servers.empty());
  EXPECT_EQ(empty->settings, Settings{});
  EXPECT_EQ(empty->next_id, 0u);

  // Array forms, defaults of absent fields, enum object form, unknown keys with nested values, escapes.
  auto s = read_store_json(
      " [ [ [5, \"n\", \"h\", 22, \"root\", {\"Key\":null}],"
      "     {\"id\":6,\"name\":\"\",\"h\\u006fst\":\"x\",\"port\":1,\"user\":\"u\",\"method\":\"Password\","
      "      \"extra\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":\"\\ud83d\\ude00\"},\"kind\":null,"
      "      \"lists\":[[\"Ipv4\",\"t\",2,3]]} ],"
      "   {\"dark\":true} ] \n");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->servers.size(), 2u);
  const Server& a = s->servers[0];
  EXPECT_EQ(a.id, 5u);
  EXPECT_EQ(a.method, AuthMethod::Key);
  EXPECT_EQ(a.password, "");
  EXPECT_FALSE(a.kind.has_value());
  EXPECT_TRUE(a.lists.empty());
  EXPECT_FALSE(a.last_form.has_value());
  const Server& b = s->servers[1];
  EXPECT_EQ(b.host, "x");
  ASSERT_EQ(b.lists.size(), 1u);
  EXPECT_EQ(b.lists[0], (SavedList{AddressKind::Ipv4, "t", 2, 3}));
  EXPECT_EQ(s->settings, (Settings{50, 10, true}));
  EXPECT_EQ(s->next_id, 0u);

  std::string form =
      R"({"selftest":false,"disable_firewall":true,"port":"1","ipv4":"","rotation_min":"5","rotation":true,)"
      R"("log":false,"auth_ips":"","auth_pass":"p","auth_user":"u","auth":"Manual","protocol":"Http",)"
      R"("count":"7","subnet":"48","prefix":"2001:db8::","kind":{"Ipv6":null}})";
  auto f = read_deploy_form_json(form);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->auth, ProxyAuth::Manual);
  EXPECT_EQ(f->subnet, "48");
  EXPECT_FALSE(f->selftest);
}

struct Refusal {
  const char* input;
  const char* message;
};

// One case per message, with the position where the reader noticed the fault.
const Refusal kStoreRefusals[] = {
    {R"({"settings":{}})", "missing field `servers` at line 1 column 15"},
    {R"({"servers":[{"id":1,"name":"","host":"h","port":22,"user":"root"}]})",
     "missing field `method` at line 1 column 65"},
    {R"({"servers":[[1,"","h",22,"root"]]})",
     "invalid length 5, expected struct Server with 15 elements at line 1 column 32"},
    {R"([])", "invalid length 0, expected struct Store with 3 elements at line 1 column 2"},
    {R"({"servers":[5]})", "invalid type: integer `5`, expected struct Server at line 1 column 13"},
    {R"({"servers":[{"kind":"Ipv4","text":"","count":1}]})", "missing field `id` at line 1 column 47"},
    {R"({"servers":[[1,"","h",22,"root","Password","","","","","","ipv4"]]})",
     "unknown variant `ipv4`, expected `Ipv6` or `Ipv4` at line 1 column 64"},
    {R"({"servers":[[1,"","h",22,"root","Pass"]]})",
     "unknown variant `Pass`, expected `Password` or `Key` at line 1 column 38"},
    {R"({"servers":[[1,"","h",70000,"root","Key"]]})",
     "invalid value: integer `70000`, expected u16 at line 1 column 27"},
    {R"({"servers":[[1,"","h",22.0,"root","Key"]]})",
     "invalid type: floating point `22.0`, expected u16 at line 1 column 26"},
    {R"({"servers":[],"next_id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 26"},
    {R"({"servers":[],"next_id":1e400})", "number out of range at line 1 column 29"},
    {R"({"servers":[],"next_id":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 27"},
    {R"({"servers":[],"settings":{"dark":null}})", "invalid type: null, expected a boolean at line 1 column 37"},
    {R"({"servers":[],"settings":{"check_concurrency":true}})",
     "invalid type: boolean `true`, expected usize at line 1 column 50"},
    {R"({"servers":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
    {R"({"servers":[[1,2]]})", "invalid type: integer `2`, expected a string at line 1 column 16"},
    {R"({"servers":[[1,"","h",22,"root",7]]})", "expected value at line 1 column 33"},
    {R"({"servers":[{"id":1,"host":"a","host":"b"}]})", "duplicate field `host` at line 1 column 37"},
    {R"({"servers":[]}x)", "trailing characters at line 1 column 15"},
    {R"({"servers":[[1,"","h",22,"root","Key","","","","","",null,[],null,"",9]]})",
     "trailing characters at line 1 column 70"},
    {R"({"servers":[[1,"","h",22,"root","Key"],]})", "trailing comma at line 1 column 40"},
    {R"({"servers":[],})", "trailing comma at line 1 column 15"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {R"({"servers":[)", "EOF while parsing a list at line 1 column 12"},
    {R"({"servers")", "EOF while parsing an object at line 1 column 10"},
    {R"({"servers":[],"x":"ab)", "EOF while parsing a string at line 1 column 21"},
    {R"({"servers" 1})", "expected `:` at line 1 column 12"},
    {R"({"servers":[[1 2]]})", "expected `,` or `]` at line 1 column 16"},
    {R"({"servers":[] "x":1})", "expected `,` or `}` at line 1 column 15"},
    {R"({"servers":[],"next_id":nul})", "expected ident at line 1 column 28"},
    {R"({"servers":[],"x":"\q"})", "invalid escape at line 1 column 21"},
    {R"({"servers":[],"next_id":01})", "invalid number at line 1 column 26"},
    {"{\"servers\":[[1,\"\\ud800\"]]}", "unexpected end of hex escape at line 1 column 23"},
    // A skipped value is checked for syntax only.
    {"{\"servers\":[],\"x\":[\"\\ud800\",1,]}", "expected value at line 1 column 31"},
    {"{\"servers\":[[1,\"\\udc00\"]]}", "lone leading surrogate in hex escape at line 1 column 22"},
    {"{\"servers\":[[1,\"a\xff\"]]}", "invalid unicode code point at line 1 column 19"},
    {"{\"servers\":[[1,\"a\x01\"]]}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
    {R"({"servers":[],1:2})", "key must be a string at line 1 column 15"},
    {"{\n  \"servers\": 5\n}", "invalid type: integer `5`, expected a sequence at line 2 column 14"},
};

TEST(StoreJson, RefusalMessages) {
  for (const auto& c : kStoreRefusals) {
    auto r = read_store_json(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.message) << c.input;
  }
}

TEST(StoreJson, RecursionLimitCountsSkippedValues) {
  // 127 levels are read (the Store object is the first of them), the 128th is refused.
  std::string ok = R"({"servers":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_store_json(ok)) << read_store_json(ok).error();
  std::string deep = R"({"servers":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = read_store_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 145");
}

TEST(DeployFormJson, RefusalMessages) {
  std::string all =
      R"({"kind":"Ipv6","prefix":"","subnet":"64","count":"100","protocol":"Http","auth":"Random",)"
      R"("auth_user":"","auth_pass":"","auth_ips":"","log":false,"rotation":false,"rotation_min":"10",)"
      R"("ipv4":"","port":"20000","disable_firewall":true})";
  auto r = read_deploy_form_json(all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `selftest` at line 1 column " + std::to_string(all.size()));

  auto bad_auth = read_deploy_form_json(R"(["Ipv6","","64","100","Http","Everyone"])");
  ASSERT_FALSE(bad_auth);
  EXPECT_EQ(bad_auth.error(),
            "unknown variant `Everyone`, expected one of `Random`, `Manual`, `None`, `Whitelist` at line 1 column 39");

  auto short_form = read_deploy_form_json(R"(["Ipv6","","64"])");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(), "invalid length 3, expected struct DeployForm with 16 elements at line 1 column 16");
}

}  // namespace
}  // namespace qj
