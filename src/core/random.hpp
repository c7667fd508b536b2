#pragma once
// Cryptographically secure randomness (OpenSSL's generator, which keeps
// per-thread state).

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnhold {

// Fills `out` with random bytes; aborts only if the system generator fails,
// which OpenSSL treats as unrecoverable.
void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

}  // namespace varnhold
