/*
 * The same conversion with localtime_s, whose arguments come reversed.
 */
#include "platform/system.hpp"

#include <ctime>

namespace qj::platform {

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace qj::platform
