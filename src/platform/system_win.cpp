#include "platform/system.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace qj::platform {

std::size_t system_random(unsigned char* buf, std::size_t size) {
  if (BCryptGenRandom(nullptr, buf, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::runtime_error("BCryptGenRandom başarısız");
  return size;
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace qj::platform
