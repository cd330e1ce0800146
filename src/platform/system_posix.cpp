/*
 * Converts a time_t to local calendar time with reentrant localtime_r.
 */
#include "platform/system.hpp"

namespace qj::platform {

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace qj::platform
