/*
 * Fills a buffer from OpenSSL's RAND_bytes in pieces of at most INT_MAX bytes, since its length is
 * an int.
 */
#include "platform/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace qj::platform {

bool random_bytes(unsigned char* buf, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min<std::size_t>(size, INT_MAX);
    if (RAND_bytes(buf, static_cast<int>(n)) != 1) return false;
    buf += n;
    size -= n;
  }
  return true;
}

}  // namespace qj::platform
