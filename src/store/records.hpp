#pragma once
// The records the program keeps between runs (the whole Store lives in veri.dat), their enumerations,
// defaults and the small helpers every other part calls. Field order below is the JSON key order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace qj {

enum class AddressKind { Ipv6, Ipv4 };
enum class ProxyProtocol { Http, Socks5 };
enum class ProxyAuth { Random, Manual, None, Whitelist };
enum class AuthMethod { Password, Key };

// Their names: store/names.hpp.

struct Settings {
  uint64_t check_concurrency = 50;  // proxies probed at the same time
  uint64_t check_timeout = 10;      // seconds per probe
  bool dark = false;
  bool operator==(const Settings&) const = default;
};

// A number no list built before in this process has (see SavedList::revision).
uint64_t next_list_revision();

// The last proxy list read from a server for one address kind. Built only by set_saved_list (and by the
// data file's reader); never changed in place.
struct SavedList {
  AddressKind kind = AddressKind::Ipv6;
  std::string text;
  uint64_t count = 0;
  uint64_t updated = 0;  // Unix seconds
  // Not stored and not compared: new with every list built, kept by copies. Whoever keeps something
  // made from the text (the window splits it into lines once) knows by it that the text is still the
  // same, wherever the record lies now.
  uint64_t revision = next_list_revision();
  bool operator==(const SavedList& o) const {
    return kind == o.kind && text == o.text && count == o.count && updated == o.updated;
  }
};

// The deployment form as typed: numbers stay text until validate_form. The member defaults are the
// values of default_deploy_form (they are not reading defaults: a stored form carries all 16 fields).
struct DeployForm {
  AddressKind kind = AddressKind::Ipv6;
  std::string prefix;
  std::string subnet = "64";
  std::string count = "100";
  ProxyProtocol protocol = ProxyProtocol::Http;
  ProxyAuth auth = ProxyAuth::Random;
  std::string auth_user;
  std::string auth_pass;
  std::string auth_ips;
  bool log = false;
  bool rotation = false;
  std::string rotation_min = "10";
  std::string ipv4;
  std::string port = "20000";
  bool disable_firewall = true;
  bool selftest = true;
  bool operator==(const DeployForm&) const = default;
};

// One managed server. The member defaults are the values of a new server (see new_server).
struct Server {
  uint64_t id = 0;
  std::string name;
  std::string host;
  uint16_t port = 22;
  std::string user = "root";
  AuthMethod method = AuthMethod::Password;
  std::string password;
  std::string key;         // the private key text itself, never a path
  std::string passphrase;  // empty: the key is not encrypted
  std::string host_key;    // "SHA256:..." fingerprint; empty: trust on first use
  std::string note;
  std::optional<AddressKind> kind;
  std::vector<SavedList> lists;
  std::optional<DeployForm> last_form;
  std::string last_result;  // kept and written back as read; nothing sets or shows it
  bool operator==(const Server&) const = default;
};

// Everything stored. A Store made from nothing has no servers, default settings and next_id 1; the JSON
// reader uses 0 for an absent next_id, which load_store then repairs.
struct Store {
  std::vector<Server> servers;
  Settings settings;
  uint64_t next_id = 1;
  bool operator==(const Store&) const = default;
};

// What an SSH connection needs, copied out of a Server when a job starts.
struct ConnectParams {
  std::string host;
  uint16_t port = 22;
  std::string user = "root";
  AuthMethod method = AuthMethod::Password;
  std::string password;
  std::string key;
  std::string passphrase;
  std::string host_key;
  bool operator==(const ConnectParams&) const = default;
};

Server new_server(uint64_t id);
// The name as stored when it is not blank (empty after trimming Unicode white space), else the host.
std::string server_label(const Server& server);
ConnectParams connect_params(const Server& server);

// The first list of that kind, or nullptr. The pointer lives as long as the server's lists are unchanged.
const SavedList* find_saved_list(const Server& server, AddressKind kind);
// Removes every list of that kind, then appends a new one stamped with unix_now (taken before the removal).
void set_saved_list(Server& server, AddressKind kind, std::string text, uint64_t count);
void remove_saved_list(Server& server, AddressKind kind);
// Removes every server with that id; the rest keep their order.
void remove_server(std::vector<Server>& servers, uint64_t id);

DeployForm default_deploy_form();

// "Ipv6" or "Ipv4".
std::string_view address_kind_text(AddressKind kind);
// The kind a user names: "ipv4" or "ipv6" in any letter case ("IPv4", "Ipv6"); nothing for any other word.
std::optional<AddressKind> address_kind_from_word(std::string_view word);
// "(Ipv6, true)": the kind's name, a comma, one blank and the flag, in parentheses.
std::string kind_and_flag_text(AddressKind kind, bool flag);

// Whole seconds since 1970-01-01 00:00 UTC, rounded down; 0 before 1970.
uint64_t unix_now();
uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// Id handed out when an add dialog opens: a next_id of 0 first becomes 1; the id is next_id, and next_id
// moves one past it. A cancelled dialog has still used its id.
uint64_t allocate_server_id(Store& store);
// Unsigned maximum of the servers' ids, folding from `start`.
uint64_t max_server_id(const std::vector<Server>& servers, uint64_t start);
// Run right after reading a Store: a next_id of 0 becomes the largest id + 1 (1 without servers).
void repair_next_id(Store& store);

}  // namespace qj
