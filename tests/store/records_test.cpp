// Record helpers: labels, saved lists, id allocation and repair, texts, the clock.

#include <gtest/gtest.h>

#include <chrono>

#include "store/records.hpp"

namespace qj {
namespace {

// new_server(5) gives port 22, user "root", password login and no kind. server_label falls back to
// the host when the name is empty or only white space, tab, no-break space (U+00A0) and
// ideographic space (U+3000) included. A name with any other character is returned untrimmed, so "
// A " keeps its blanks.
TEST(Records, NewServerAndLabel) {
  Server s = new_server(5);
  EXPECT_EQ(s.id, 5u);
  EXPECT_EQ(s.port, 22);
  EXPECT_EQ(s.user, "root");
  EXPECT_EQ(s.method, AuthMethod::Password);
  EXPECT_FALSE(s.kind.has_value());
  s.host = "10.0.0.1";
  struct {
    const char* name;
    const char* label;
  } cases[] = {{"", "10.0.0.1"}, {"   ", "10.0.0.1"}, {"\u00a0\u3000\t", "10.0.0.1"}, {" A ", " A "}, {"Ev", "Ev"}};
  for (const auto& c : cases) {
    s.name = c.name;
    EXPECT_EQ(server_label(s), c.label) << c.name;
  }
}

// Setting a kind that is already saved replaces that list. After Ipv4 "a", Ipv6 "b", Ipv4 "c" two
// lists remain, with Ipv6 first and the new Ipv4 list at the end.
TEST(Records, SavedListsAndServers) {
  Server s = new_server(1);
  set_saved_list(s, AddressKind::Ipv4, "a", 1);
  set_saved_list(s, AddressKind::Ipv6, "b", 2);
  set_saved_list(s, AddressKind::Ipv4, "c", 3);
  ASSERT_EQ(s.lists.size(), 2u);
  EXPECT_EQ(s.lists[0].kind, AddressKind::Ipv6);
  EXPECT_EQ(s.lists[1].text, "c");
  // The stamp is the current Unix time; the check only asks that it be later than a fixed past
  // moment.
  EXPECT_GT(s.lists[1].updated, 1700000000u);
  EXPECT_EQ(find_saved_list(s, AddressKind::Ipv4)->count, 3u);
  remove_saved_list(s, AddressKind::Ipv6);
  EXPECT_EQ(find_saved_list(s, AddressKind::Ipv6), nullptr);

  // remove_server drops every entry with the id, so both id-1 servers go, and it keeps the others
  // in order. An unknown id (9) changes nothing.
  std::vector<Server> list = {new_server(1), new_server(2), new_server(1), new_server(3)};
  remove_server(list, 9);
  EXPECT_EQ(list.size(), 4u);
  remove_server(list, 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 2u);
  EXPECT_EQ(list[1].id, 3u);
}

// A next_id of 0 is read as 1: the first call returns 1 and leaves 2.
TEST(Records, Ids) {
  Store st;
  st.next_id = 0;
  EXPECT_EQ(allocate_server_id(st), 1u);
  EXPECT_EQ(st.next_id, 2u);
  EXPECT_EQ(allocate_server_id(st), 2u);
  EXPECT_EQ(st.next_id, 3u);

  // repair_next_id only acts on 0. It sets one past the largest server id (3 and 7 give 8), or 1
  // with no servers. A nonzero value stays even when an id (7) is above it.
  Store loaded;
  loaded.next_id = 0;
  repair_next_id(loaded);
  EXPECT_EQ(loaded.next_id, 1u);
  loaded.servers = {new_server(3), new_server(7)};
  loaded.next_id = 0;
  repair_next_id(loaded);
  EXPECT_EQ(loaded.next_id, 8u);
  loaded.next_id = 4;  // a stored value is taken as it is
  repair_next_id(loaded);
  EXPECT_EQ(loaded.next_id, 4u);
}

// unix_seconds clamps times before the epoch to 0 and drops fractions: 1999 ms gives 1.
TEST(Records, TextsAndClock) {
  EXPECT_EQ(kind_and_flag_text(AddressKind::Ipv4, false), "(Ipv4, false)");
  EXPECT_EQ(kind_and_flag_text(AddressKind::Ipv6, true), "(Ipv6, true)");
  EXPECT_EQ(address_kind_text(AddressKind::Ipv6), "Ipv6");
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1999))), 1u);
  EXPECT_EQ(default_deploy_form().port, "20000");
  EXPECT_TRUE(default_deploy_form().disable_firewall);
}

}  // namespace
}  // namespace qj
