// The Windows sealing layer, cross-built with mingw-w64 and run under wine: a sealed blob opens again
// with the same entropy, and does not open with another one. Plain main (no test framework on that side);
// exit 0 on success, 1 on a failed check.

#include <cstdio>
#include <string>

#include "platform/seal.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "HATA", what);
  if (!ok) ++failures;
}

}  // namespace

int main() {
  const std::string plain = "{\"servers\":[],\"note\":\"çalışma ✗\"}";

  auto sealed = qj::seal_data(plain);
  check(sealed.has_value(), "mühürleme başarılı");
  if (!sealed) return 1;
  check(*sealed != plain && sealed->find("servers") == std::string::npos, "mühürlü veri düz metni içermiyor");

  auto opened = qj::unseal_data(*sealed);
  check(opened.has_value() && *opened == plain, "aynı entropiyle açılıyor");

  auto other = qj::seal_transform(*sealed, qj::SealDirection::Unseal, "baska-bir-entropi-20");
  check(!other.has_value() && other.error() == qj::seal_failed_message(), "başka entropiyle açılmıyor");

  auto broken = qj::unseal_data(sealed->substr(0, sealed->size() / 2));
  check(!broken.has_value() && broken.error() == qj::unseal_failed_message(), "bozuk veri açılmıyor");

  auto empty = qj::unseal_data("");
  check(!empty.has_value(), "boş veri açılmıyor");

  auto none = qj::seal_data("");
  check(none.has_value() && qj::unseal_data(*none).value_or("x").empty(), "boş metin gidip geliyor");

  return failures ? 1 : 0;
}
