#pragma once
// Small services of the operating system that the rest of the program asks for in one way on every
// platform: the local calendar time.

#include <ctime>

namespace qj::platform {

// `t` broken down in the computer's own time zone.
std::tm local_time(std::time_t t);

}  // namespace qj::platform
