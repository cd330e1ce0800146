#pragma once
// The address scan: which global addresses the server's interfaces hold, whether it reaches the IPv6
// internet, and whether the address we reached it by is one of its own (else it sits behind NAT).

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/types.hpp"

namespace qj {

// The six-line probe; read-only on the server.
extern const std::string_view scan_probe_script;

// The probe's output (which must hold "QJ_PROBE_DONE") read into a result; `peer` is the address the SSH
// connection reached.
ScanResult parse_scan_output(std::string_view output, const std::optional<asio::ip::address>& peer);

// "{address}/{length}" per entry, in order.
std::vector<std::string> format_prefix_list(const std::vector<ScanAddress>& addresses);
// The addresses of the public entries, in order.
std::vector<std::string> public_ipv4_addresses(const std::vector<ScanAddress>& addresses);

// The three log lines of a finished scan.
std::string scan_log_text(const ScanResult& result);

}  // namespace qj
