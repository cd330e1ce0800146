#include "platform/system.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "platform/files.hpp"

namespace qj::platform {

std::size_t system_random(unsigned char* buf, std::size_t size) {
  while (true) {
    ssize_t got = getrandom(buf, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw std::runtime_error("getrandom: " + platform::os_error_text(errno));
  }
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace qj::platform
