#pragma once
// Plain records that the remote operations produce and take: parsed status and list blocks, the checked
// deployment plan, service and management requests, scan results, and the request record of each
// operation. Only data lives here; the functions that build and read them live with their operations.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/records.hpp"

namespace qj {

// ---- status and proxy lists (markers) ----

// One proxy set found on a server.
struct Installation {
  std::string dir;                                        // "/root/3proxy" or "/root/3proxy-ipv4"
  std::vector<std::pair<std::string, std::string>> meta;  // ".meta" KEY=value pairs, output order, dups kept
  uint64_t count = 0;                                     // lines of proxyler.txt (0 when missing)
  bool running = false;                                   // a 3proxy process of this set runs
  bool ipv4 = false;                                      // dir ends with "-ipv4"
  bool operator==(const Installation&) const = default;
};

// Result of parse_status.
struct InstallStatus {
  std::vector<Installation> installations;  // at most one IPv6 and one IPv4 set, in the order of their lines
  uint32_t rotation = 0;                    // minutes; 0 = off, absent or unreadable
  uint64_t uptime = 0;                      // seconds; 0 when absent or unreadable
  std::string load;                         // three load averages as printed
  std::string mem;                          // "used/total" in MB as printed
  bool hidden = false;                      // the login cannot look into the installation folders
  bool operator==(const InstallStatus&) const = default;
};

// Result of parse_proxy_list.
struct ProxyListBlock {
  std::optional<std::string> path;  // header part before its last ":", when the header has one
  std::string text;                 // the list lines, whole block trimmed
  uint64_t count = 0;               // header count, or the non-blank lines of text when that is 0 / not a number
  bool operator==(const ProxyListBlock&) const = default;
};

// ---- deployment plan (form validation) ----

// The data-carrying form of ProxyAuth. `kind` picks the variant; only its own members are meaningful.
struct AuthPlan {
  ProxyAuth kind = ProxyAuth::Random;
  std::string user;              // Manual: trimmed user name
  std::string pass;              // Manual: trimmed password
  std::vector<std::string> ips;  // Whitelist: client addresses from parse_whitelist
  bool operator==(const AuthPlan&) const = default;
};

// The checked and normalised deployment plan made by validate_form.
struct DeploySpec {
  std::string prefix;               // IPv6 set: normalised prefix; IPv4 set: empty
  std::string subnet;               // IPv6 set: "64", "48", "36" or "32"; IPv4 set: empty
  std::string ipv4;                 // IPv4 set: checked entries joined with ","; empty = main address
  AuthPlan auth;
  std::optional<uint32_t> rotation;  // minutes 1-60 when the IPv6 rotation is on
  uint32_t count = 0;                // IPv6 set: 1-100000; IPv4 set: 0
  uint32_t port = 0;                 // IPv4 set: 1025-65000; IPv6 set: 0
  bool ipv4_mode = false;
  bool socks5 = false;
  bool log = false;
  bool operator==(const DeploySpec&) const = default;
};

// ---- service actions ----

// An unsigned 32-bit code; codes outside 0-7 may occur and label as Refresh.
enum class ServiceAction : uint32_t {
  Refresh = 0,
  Start = 1,
  Stop = 2,
  Restart = 3,
  Logs = 4,
  ClearLogs = 5,
  RotationStatus = 6,
  Uninstall = 7,
};

struct RotationInfo {
  uint32_t minutes = 0;          // 0 = rotation off
  std::optional<uint64_t> last;  // Unix seconds of the last rotation
  bool operator==(const RotationInfo&) const = default;
};

struct FetchedLogs {
  AddressKind kind = AddressKind::Ipv6;
  std::string text;   // log lines as received, each ending with LF
  uint64_t size = 0;  // log file size in bytes, 0 when not reported
  bool log_on = false;
  bool operator==(const FetchedLogs&) const = default;
};

// ---- address scan ----

struct ScanAddress {
  std::string address;     // without "/len"
  uint8_t prefix_len = 0;
  bool is_public = false;  // IPv4 entries only (is_public_ipv4); false for IPv6
  bool operator==(const ScanAddress&) const = default;
};

struct Ipv6Probe {
  std::string label;            // "TCP (Cloudflare)", "TCP (Google)" or "Ping"
  std::optional<bool> reached;  // true for "ok", false for another value, none when missing or empty
  bool operator==(const Ipv6Probe&) const = default;
};

struct ScanResult {
  std::vector<ScanAddress> ipv4_addresses;
  std::vector<ScanAddress> ipv6_addresses;
  std::vector<Ipv6Probe> ipv6_tests;  // exactly three
  std::string ipv4_suggestion;
  std::optional<std::string> connected_ipv4;
  std::optional<std::string> public_ipv6;
  std::optional<std::string> ipv6_route;
  std::optional<std::string> ipv6_suggestion;
  std::optional<std::string> subnet_suggestion;
  bool ipv6_reachable = false;
  bool behind_nat = false;
  bool operator==(const ScanResult&) const = default;
};

// ---- management ----

enum class ManageKind : uint32_t {
  SetAuth = 0,
  RenewPasswords = 1,
  WhitelistAdd = 2,
  WhitelistClear = 3,
  AddProxies = 4,
  AddIp = 5,
  DeleteLast = 6,
  SetLog = 7,
  SetRotation = 8,
  RotationOff = 9,
  RotateNow = 10,
  SetPort = 11,
};

// One management change. `kind` picks the variant; only the members named for it are meaningful.
struct ManageRequest {
  ManageKind kind = ManageKind::SetAuth;
  AuthPlan auth;                 // SetAuth: Random, Manual or None (never Whitelist)
  std::vector<std::string> ips;  // WhitelistAdd
  uint32_t count = 0;            // AddProxies, DeleteLast
  std::string address;           // AddIp
  bool log_on = false;           // SetLog
  uint32_t minutes = 0;          // SetRotation
  uint32_t port = 0;             // SetPort
  bool operator==(const ManageRequest&) const = default;
};

// ---- operation requests (what start_job moves into each operation) ----
// op_server_info, op_read_status and op_ip_scan take a ConnectParams alone.

struct DeployRequest {
  ConnectParams conn;
  DeploySpec spec;
  bool disable_firewall = true;
  bool selftest = true;
};

struct ServiceRequest {
  ConnectParams conn;
  ServiceAction action = ServiceAction::Refresh;
  uint32_t lines = 500;  // used by Logs only
  AddressKind kind = AddressKind::Ipv6;
};

struct ManageOpRequest {
  ConnectParams conn;
  ManageRequest request;
  AddressKind kind = AddressKind::Ipv6;
};

struct CommandRequest {
  ConnectParams conn;
  std::string command;
  uint32_t limit_secs = 600;  // the command's time limit; tests shorten it
};

}  // namespace qj
