#pragma once
// The deployment's own server commands besides the installer run: apart so that tests can read them.

#include <string_view>

namespace qj {

// The server's global IPv6 addresses, then whether it reaches the IPv6 internet (QJ6NET:ok/fail).
extern const std::string_view kIpv6CheckCommand;
// Saves the firewall rules to a dated file under /root and switches off what would block the proxies.
extern const std::string_view kFirewallCommand;
// Takes the addresses of a removed IPv6 set off the interfaces (only while no IPv6 set is installed).
extern const std::string_view kOldIpv6Command;

}  // namespace qj
