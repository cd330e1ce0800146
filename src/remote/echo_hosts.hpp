#pragma once
// The public IP-echo services the program relies on. Every other place (the proxy tester, the deployment's
// self-test) takes them from here, so that one edit moves all of them.

namespace qj {

// Reached over plain HTTP on port 80 by the proxy tester.
inline constexpr const char* kEchoHostIpv4 = "api.ipify.org";    // answers over IPv4 only
inline constexpr const char* kEchoHostDual = "api64.ipify.org";  // answers over IPv4 and IPv6

// Fetched over HTTPS by the self-test on the server after a deployment.
inline constexpr const char* kSelftestUrlsIpv4 = "https://api.ipify.org https://ipv4.icanhazip.com";
inline constexpr const char* kSelftestUrlsIpv6 = "https://api64.ipify.org https://ifconfig.co/ip";

}  // namespace qj
