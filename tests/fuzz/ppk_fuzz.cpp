// The PuTTY key reader takes text pasted by the user: no input may crash it or make it read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks a passphrase, so that encrypted files reach the decryption and MAC paths too.
  std::string_view pass = size > 0 && (data[0] & 1) ? "pw" : "";
  (void)qj::ppk_to_openssh(text, pass);
  return 0;
}
