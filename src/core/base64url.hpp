#pragma once
// base64url without padding (RFC 4648, section 5), the form sealed values
// take inside JSON text: no '+', '/' or '=' to escape or to trip a reader.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// None for any character outside the alphabet, for padding, and for a length
// that no encoding has (4n + 1).
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace varnhold
