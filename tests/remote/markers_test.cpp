// Marker readers: placement rules (column 0 or not), end markers, count parsing, and the exact command
// texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/markers.hpp"

namespace qj {
namespace {

TEST(MarkerValue, Table) {
  struct Case {
    std::string text, marker;
    std::optional<std::string> value;
  };
  std::vector<Case> cases = {
      {"QJ_OS: Debian 12  \n", "QJ_OS", "Debian 12"},
      {"   QJ_ROT:15\r\n", "QJ_ROT", "15"},
      {"QJ_ROT_LAST:1700000000\n", "QJ_ROT", std::nullopt},
      {"QJ_ROT_LAST:1\nQJ_ROT:7\nQJ_ROT:9", "QJ_ROT", "7"},
      {"QJ_LOG_STATE:   \n", "QJ_LOG_STATE", ""},
      {"xQJ_OS:a\n", "QJ_OS", std::nullopt},
      {"QJ_OS\n", "QJ_OS", std::nullopt},
      {"", "QJ_OS", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_value(c.text, c.marker), c.value) << c.text;
}

TEST(ParseStatus, NeedsEndMarkerAnywhere) {
  EXPECT_EQ(parse_status("QJ_INST:/root/3proxy:1:3\nQJ_ROT:5\nQJ_UP:10\n"), std::nullopt);
  auto st = parse_status("QJ_INST:/root/3proxy:1:3\nsome text QJ_STATUS_DONE inside");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->installations.size(), 1u);
}

TEST(ParseStatus, InstallationLines) {
  auto st = parse_status(
      "QJ_INST:/root/3proxy-ipv4:1:250\r\n"
      " QJ_INST:/root/3proxy:1:9\n"        // a blank before the marker: ignored
      "QJ_INST:/root/3proxy:2:abc\n"       // running 2 is false, count not a number is 0
      "QJ_INST:/root/3proxy:1\n"           // too few pieces
      "QJ_INST:/root/x:0: +5 :extra\n"     // a second set of a kind already seen
      "QJ_STATUS_DONE\n");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->installations.size(), 2u);
  const auto& a = st->installations[0];
  EXPECT_EQ(a.dir, "/root/3proxy-ipv4");
  EXPECT_TRUE(a.ipv4);
  EXPECT_TRUE(a.running);
  EXPECT_EQ(a.count, 250u);
  EXPECT_FALSE(st->installations[1].running);
  EXPECT_EQ(st->installations[1].count, 0u);
  EXPECT_FALSE(st->installations[1].ipv4);
  auto padded = parse_status("QJ_INST:/root/x:0: +5 :extra\nQJ_STATUS_DONE\n");
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->installations.size(), 1u);
  EXPECT_EQ(padded->installations[0].count, 5u);
}

// A hostile server may print any number of installation lines; a server holds one set of each kind,
// so only the first line of each kind is taken.
TEST(ParseStatus, AtMostOneSetOfEachKind) {
  std::string out;
  for (int i = 0; i < 50000; ++i) {
    out += "QJ_INST:/root/3proxy" + std::string(i % 2 ? "-ipv4" : "") + ":1:" + std::to_string(i) + "\n";
    out += "QJ_META:/root/3proxy:LOG=on\n";
  }
  out += "QJ_STATUS_DONE\n";
  auto st = parse_status(out);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->installations.size(), 2u);
  EXPECT_FALSE(st->installations[0].ipv4);
  EXPECT_EQ(st->installations[0].count, 0u);
  EXPECT_EQ(st->installations[0].meta.size(), 50000u);
  EXPECT_TRUE(st->installations[1].ipv4);
  EXPECT_EQ(st->installations[1].count, 1u);
}

TEST(ParseStatus, HiddenFolders) {
  EXPECT_FALSE(parse_status("QJ_STATUS_DONE\n")->hidden);
  EXPECT_TRUE(parse_status("QJ_HIDDEN\r\nQJ_STATUS_DONE\n")->hidden);
  EXPECT_FALSE(parse_status(" QJ_HIDDEN\nQJ_HIDDEN!\nQJ_STATUS_DONE\n")->hidden);  // column 0, whole line
}

TEST(ParseStatus, MetaLines) {
  auto st = parse_status(
      "QJ_META:/root/3proxy:IPV6=2001:db8::\n"  // before its QJ_INST line: dropped
      "QJ_INST:/root/3proxy:1:3\n"
      "QJ_INST:/root/3proxy:0:4\n"
      "QJ_META:/root/3proxy:IPV6=2001:db8::=x\n"
      "QJ_META:/root/3proxy:AUTH=proxy1\n"
      "QJ_META:/root/3proxy:noequals\n"
      "QJ_META:nocolon\n"
      "QJ_META:/root/other:LOG=on\n"
      "QJ_STATUS_DONE\n");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->installations.size(), 1u);  // the second line of the same set is not taken
  using Meta = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(st->installations[0].meta, (Meta{{"IPV6", "2001:db8::=x"}, {"AUTH", "proxy1"}}));
  EXPECT_EQ(st->installations[0].count, 3u);
}

TEST(ParseStatus, Numbers) {
  struct Case {
    std::string text;
    uint32_t rotation;
    uint64_t uptime;
  };
  std::vector<Case> cases = {
      {"QJ_ROT_LAST:1700000000\nQJ_UP:12\n", 0, 12},
      {"QJ_ROT:abc\nQJ_UP:-1\n", 0, 0},
      {"QJ_ROT:-5\n", 0, 0},
      {"QJ_ROT:+15\nQJ_UP:+99\n", 15, 99},
      {"QJ_ROT:4294967296\n", 0, 0},
      {"  QJ_ROT: 30 \n", 30, 0},
  };
  for (const auto& c : cases) {
    auto st = parse_status(c.text + "QJ_LOAD:0.1 0.2 0.3\nQJ_MEM:100/2000\nQJ_STATUS_DONE");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->rotation, c.rotation) << c.text;
    EXPECT_EQ(st->uptime, c.uptime) << c.text;
    EXPECT_EQ(st->load, "0.1 0.2 0.3");
    EXPECT_EQ(st->mem, "100/2000");
  }
  auto bare = parse_status("QJ_STATUS_DONE");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, InstallStatus{});
}

TEST(ParseProxyList, Table) {
  struct Case {
    std::string text;
    std::optional<ProxyListBlock> block;
  };
  std::vector<Case> cases = {
      {"QJ_PX_START:0\n1.2.3.4:1:u:p\n\n5.6.7.8:2:u:p\nQJ_PX_END\n", ProxyListBlock{std::nullopt, "1.2.3.4:1:u:p\n\n5.6.7.8:2:u:p", 2}},
      {"x QJ_PX_START:/root/3proxy/proxyler.txt:3\r\na\nb\nc\nQJ_PX_END", ProxyListBlock{"/root/3proxy/proxyler.txt", "a\nb\nc", 3}},
      {"QJ_PX_START: 7 \n  a  \nQJ_PX_END", ProxyListBlock{std::nullopt, "a", 7}},
      {"QJ_PX_START:p:x\na\nb\nQJ_PX_END", ProxyListBlock{"p", "a\nb", 2}},
      {"QJ_PX_START:\nQJ_PX_END", ProxyListBlock{std::nullopt, "", 0}},
      {"QJ_PX_START:3\na\nb\n", std::nullopt},
      {"QJ_PX_START:3", std::nullopt},
      {"QJ_PX_END\nno start", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_list(c.text), c.block) << c.text;
}

TEST(ParseProxyCount, Table) {
  struct Case {
    std::string text;
    std::optional<uint64_t> count;
  };
  std::vector<Case> cases = {
      {"Durum: tamam Proxy: 100\nDurum: tamam Proxy: 120 adet\n", 120},
      {"Proxy: 50\n", std::nullopt},
      {"Durum: x Proxy: çok\n", std::nullopt},
      {"Durum: a Proxy: 10\nDurum: b Proxy: yok\n", 10},
      {"Durum: a Proxy:   +8 Proxy: 9\n", 8},
      {"Proxy: 3 Durum: a\n", 3},  // the order of the two words does not matter
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_count(c.text), c.count) << c.text;
}

TEST(MetaAccessors, Table) {
  Installation inst;
  inst.meta = {{"AUTH", "zzz"}, {"AUTH", "proxy1"}, {"LOG", "on "}, {"PTYPE", "socks"}, {"PTYPE", "http"}};
  EXPECT_EQ(auth_label_from_meta(inst), "—");
  EXPECT_FALSE(meta_log_on(inst));
  EXPECT_TRUE(meta_is_socks(inst));
  EXPECT_EQ(meta_value(inst, "PTYPE"), "socks");
  EXPECT_EQ(meta_value(inst, "ptype"), "");
  struct Case {
    std::string value, label;
  };
  for (const auto& c : std::vector<Case>{{"proxy1", "Rastgele kullanıcı/şifre"},
                                         {"proxy2", "Tek kullanıcı/şifre"},
                                         {"proxy3", "Şifresiz"},
                                         {"proxy4", "IP beyaz listesi"},
                                         {"PROXY1", "—"}}) {
    Installation one;
    one.meta = {{"AUTH", c.value}, {"LOG", "on"}};
    EXPECT_EQ(auth_label_from_meta(one), c.label);
    EXPECT_TRUE(meta_log_on(one));
    EXPECT_FALSE(meta_is_socks(one));
  }
  EXPECT_EQ(auth_label_from_meta(Installation{}), "—");
}

TEST(LibMiss, Table) {
  EXPECT_EQ(lib_miss_names("QJ_LIB_MISS: libc.so.6 \n QJ_LIB_MISS:x\nQJ_LIB_MISS:\nQJ_LIB_DONE"),
            (std::vector<std::string>{"libc.so.6", ""}));
  EXPECT_EQ(strip_lib_miss_prefix("QJ_LIB_MISS: a "), " a ");
  EXPECT_EQ(strip_lib_miss_prefix("QJ_LIB_MISS:"), "");
  EXPECT_EQ(strip_lib_miss_prefix("QJ_LIB_MIS"), std::nullopt);
  EXPECT_EQ(strip_lib_miss_prefix(" QJ_LIB_MISS:a"), std::nullopt);
}

// The commands are the packed server commands with the set's folder as their argument.
TEST(Commands, ExactTexts) {
  EXPECT_EQ(log_state_command(AddressKind::Ipv4),
            "set -- '/root/3proxy-ipv4'\n"
            "echo \"QJ_LOG_STATE:$(grep -m1 '^LOG=' \"$1/.meta\" 2>/dev/null | cut -d= -f2)\"");
  EXPECT_EQ(list_command(AddressKind::Ipv6),
            "set -- '/root/3proxy'\n"
            "f=$1/proxyler.txt\n"
            "if [ -f \"$f\" ]; then\n"
            "  echo \"QJ_PX_START:$f:$(wc -l <\"$f\")\"\n"
            "  cat \"$f\"\n"
            "  echo \"QJ_PX_END\"\n"
            "fi\n"
            "echo QJ_PROBE_DONE");
  EXPECT_EQ(list_after_action_command(AddressKind::Ipv4),
            "set -- '/root/3proxy-ipv4'\n"
            "qj_list() {\n"
            "  if [ -f \"$1/proxyler.txt\" ]; then\n"
            "    echo \"QJ_PX_START:$(wc -l <\"$1/proxyler.txt\")\"\n"
            "    cat \"$1/proxyler.txt\"\n"
            "    echo QJ_PX_END\n"
            "  fi\n"
            "}\n"
            "qj_list \"$1\"\n"
            "echo QJ_ACT_OK");
}

// The status script takes no argument and carries the process rule that the installers use.
TEST(StatusScript, Shape) {
  EXPECT_TRUE(status_script.starts_with("qj_pids() {\n"));
  EXPECT_NE(status_script.find("[ -n \"$(qj_pids \"$d\")\" ] && r=1"), std::string_view::npos);
  EXPECT_TRUE(status_script.ends_with("echo QJ_STATUS_DONE"));
  EXPECT_EQ(status_script.find("\n#"), std::string_view::npos);  // comments stay in the source file
}

}  // namespace
}  // namespace qj
