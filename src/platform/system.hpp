#pragma once
// Small services of the operating system that the rest of the program asks for in one way on every
// platform: random bytes and the local calendar time.

#include <cstddef>
#include <ctime>

namespace qj::platform {

// Random bytes from the operating system: how many of `size` it gave. Throws std::runtime_error with
// the system's reason when it gives none.
std::size_t system_random(unsigned char* buf, std::size_t size);

// `t` broken down in the computer's own time zone.
std::tm local_time(std::time_t t);

}  // namespace qj::platform
