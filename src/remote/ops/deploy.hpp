#pragma once
// The deployment's own server commands besides the installer run: apart so that tests can read them.

#include <string>
#include <string_view>

#include "store/records.hpp"

namespace qj {

// The server's global IPv6 addresses, then whether it reaches the IPv6 internet (QJ6NET:ok/fail).
extern const std::string_view kIpv6CheckCommand;
// Saves the firewall rules to a dated file under /root and switches off what would block the proxies.
extern const std::string_view kFirewallCommand;
// Takes the addresses of a removed IPv6 set off the interfaces (only while no IPv6 set is installed).
extern const std::string_view kOldIpv6Command;
// Which set the kind's folder holds (QJ_SETID:device:inode of its settings file, none without a set).
std::string set_identity_command(AddressKind kind);
// After a cancel inside the installer: ends the installer's session, waits for a switch that had already
// begun, then prints the folder's set identity and QJ_SETTLED.
std::string settle_command(AddressKind kind);

}  // namespace qj
