// The configuration: the subset of the 3proxy language that our installer scripts write, parsed into
// plain records. Pure text work: no sockets, no files (the caller reads the file).
#pragma once

#include "netaddr.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qjd {

enum class AuthMode { None, IpOnly, Strong };
// Which address families a target name is resolved to, and in which order.
enum class Family { V4, V6, V46, V64 };
enum class ServiceKind { Http, Socks };

struct PortRange {
    uint16_t lo = 0, hi = 0;
};

struct Rule {
    bool allow = false;
    int line = 0;
    std::vector<std::string> users;        // empty = any
    std::vector<Prefix> sources;           // empty = any
    bool any_target = true;
    std::vector<Prefix> target_nets;
    std::vector<std::string> target_names; // lower case; "*.example.com" matches below that domain
    std::vector<PortRange> ports;          // empty = any
};

// The rules in force for a group of services (everything written since the last "flush"). Shared by
// all services of the group so that 60,000 services do not carry 60,000 copies.
struct RuleSet {
    std::vector<Rule> rules;
};

// Time limits in seconds, taken from the "timeouts" line.
struct Timeouts {
    uint32_t handshake = 60;  // reading a request or a SOCKS exchange
    uint32_t idle = 1800;     // an established tunnel without traffic
    uint32_t dns = 15;
    uint32_t connect = 60;
};

struct Service {
    ServiceKind kind = ServiceKind::Http;
    Endpoint listen;
    std::optional<IpAddr> exit4, exit6;
    Family family = Family::V4;
    AuthMode auth = AuthMode::None;
    uint32_t maxconn = 100;
    std::shared_ptr<const RuleSet> rules;
    int line = 0;
};

// Calls its argument with the name and password of every user.
using UserSource = std::function<void(const std::function<void(std::string_view, std::string_view)>&)>;

struct Config {
    std::string file;
    bool daemon = false;
    std::string pidfile;
    int pidfile_line = 0;
    std::vector<Endpoint> nservers;
    uint32_t nscache = 0;
    bool log_on = false;
    std::string log_file;  // empty with log_on: standard output
    int log_line = 0;
    std::string logformat;
    Timeouts timeouts;
    std::map<std::string, std::string, std::less<>> users;  // name -> clear-text password
    // Set instead of `users` where the users are read from elsewhere (a worker's share, see share.hpp).
    UserSource user_source;
    std::vector<Service> services;
    // Every service of the file, including those a filtered parse did not keep.
    size_t service_count = 0;
    uint32_t max_maxconn = 0;
};

struct ConfigError {
    int line = 0;
    std::string message;
};

// With `keep`, only the services whose listen address it accepts are stored (with their rules): a process
// that serves a share of them holds no copy of the others. Every line is still checked. With `sink`, the
// kept services are handed to it one by one as they are read instead of being stored.
std::expected<Config, ConfigError> parse_config(std::string_view text, std::string_view file_name,
                                                const std::function<bool(const Endpoint&)>& keep = {},
                                                const std::function<void(const Service&)>& sink = {});

// "FILE:LINE: message"
std::string format_config_error(std::string_view file_name, const ConfigError& e);

// Access decision for one request. `user` is empty when none was given (or none is needed).
struct AccessQuery {
    std::string_view user;
    IpAddr source;
    std::string_view target_name;  // as requested (lower-cased by the caller); empty for a literal IP
    IpAddr target;
    uint16_t port = 0;
};
// First matching rule decides; with no rules everything is allowed, with rules and no match the
// request is denied.
bool access_allowed(const RuleSet* rules, const AccessQuery& q);

// Whether some target could still be allowed for this user, source and port: checked before a name is
// resolved, so that a client that no rule lets through cannot make us send DNS queries.
bool access_possible(const RuleSet* rules, std::string_view user, const IpAddr& source, uint16_t port);

}  // namespace qjd
