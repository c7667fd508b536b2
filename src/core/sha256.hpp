#pragma once
// SHA-256 over OpenSSL's EVP interface.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace varnhold {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Digest of the concatenation of `parts`, fed in order without separators.
Sha256Digest sha256(std::initializer_list<std::string_view> parts);

}  // namespace varnhold
