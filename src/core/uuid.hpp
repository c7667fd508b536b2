#pragma once
// UUIDs as 16 bytes, read from the four usual text forms and written as the
// canonical account form (32 lowercase hex digits) or the hyphenated form.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts exactly: 32 hex digits; 8-4-4-4-12 hyphenated (36); the
  // hyphenated form in braces (38); "urn:uuid:" + hyphenated (45, prefix in
  // lower case only). Hex digits in either case; nothing is trimmed.
  static std::optional<Uuid> parse(std::string_view text);

  std::string simple() const;      // 32 lowercase hex digits
  std::string hyphenated() const;  // 8-4-4-4-12, lowercase

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Any accepted UUID text → the canonical account UUID (32 lowercase hex digits,
// no hyphens), or none. Every account UUID in the system is compared in this form.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace varnhold
