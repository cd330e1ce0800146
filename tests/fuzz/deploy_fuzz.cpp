// Fuzz harness for the deployment form checks and the payload unpacker. Beyond "no crash" it holds the
// promise the installer relies on: whatever the user types, an accepted form gives exactly one answer per
// installer question, with no control character inside an answer.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/payload.hpp"
#include "remote/spec.hpp"

namespace {

// Cuts the input at 0xFF bytes into the form's text fields.
std::vector<std::string> fields(const uint8_t* data, size_t size, std::size_t n) {
  std::vector<std::string> out(n);
  std::size_t k = 0;
  for (size_t i = 0; i < size && k < n; ++i) {
    if (data[i] == 0xFF) {
      ++k;
    } else {
      out[k] += static_cast<char>(data[i]);
    }
  }
  return out;
}

void check_answers(const qj::DeploySpec& spec) {
  const std::string answers = qj::deploy_answers(spec);
  for (char c : answers) {
    if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) std::abort();
  }
  const auto lines = static_cast<std::size_t>(std::count(answers.begin(), answers.end(), '\n'));
  const std::size_t base = spec.ipv4_mode ? 9 : (spec.rotation ? 12 : 11);
  const std::size_t extra =
      spec.auth.kind == qj::ProxyAuth::Manual ? 2 : spec.auth.kind == qj::ProxyAuth::Whitelist ? 1 : 0;
  if (lines != base + extra) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  auto f = fields(data + 1, size - 1, 9);
  qj::DeployForm form;
  form.kind = (flags & 1) ? qj::AddressKind::Ipv4 : qj::AddressKind::Ipv6;
  form.protocol = (flags & 2) ? qj::ProxyProtocol::Socks5 : qj::ProxyProtocol::Http;
  form.auth = static_cast<qj::ProxyAuth>((flags >> 2) & 3);
  form.log = flags & 16;
  form.rotation = flags & 32;
  form.prefix = f[0];
  form.subnet = f[1];
  form.count = f[2];
  form.auth_user = f[3];
  form.auth_pass = f[4];
  form.auth_ips = f[5];
  form.rotation_min = f[6];
  form.ipv4 = f[7];
  form.port = f[8];
  if (auto spec = qj::validate_form(form)) {
    check_answers(*spec);
    (void)qj::spec_summary(*spec);
  }
  (void)qj::normalize_prefix(f[0], f[1]);
  (void)qj::parse_whitelist(f[5]);
  (void)qj::unpack_script(std::span<const uint8_t>(data, size));
  return 0;
}
