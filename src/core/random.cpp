/*
 * Draws from OpenSSL's generator: random_u64 fills eight bytes through random_bytes and copies
 * them into an integer, sharing its abort on failure.
 */
#include "core/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace varnhold {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::uint64_t random_u64() {
  std::uint8_t bytes[8];
  random_bytes(bytes);
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace varnhold
