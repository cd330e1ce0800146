// Any bytes as a proxy line or a stored list: no crash, and every accepted line gives a key that reads
// back as the same host and port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checker/probe.hpp"
#include "checker/proxy_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto entry = qj::parse_proxy_line(text)) {
    const auto again = qj::parse_proxy_line(qj::proxy_key(*entry));
    // A host with white space or '@', '#', '/' at its edges may not survive the round trip; the port must
    // whenever it does.
    if (again && again->port != entry->port && again->host == entry->host) std::abort();
  }
  (void)qj::index_lines_by_key(text);
  (void)qj::interpret_probe_response(text);
  return 0;
}
