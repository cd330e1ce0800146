#pragma once
// The program's one source of random bytes: OpenSSL's generator, which the operating system seeds
// (getrandom on Linux, BCryptGenRandom on Windows). Generated credentials and the data file's keys and
// nonces all come from it.

#include <cstddef>

namespace qj::platform {

// Fills `size` bytes at `buf`; false when the generator failed (then nothing usable was written).
bool random_bytes(unsigned char* buf, std::size_t size);

}  // namespace qj::platform
