/*
 * Turns UUID text into 16 bytes and back. The length alone picks the form to try; any wrapper is
 * cut off, and the hyphenated and plain forms end in the same hex decoding.
 */
#include "core/uuid.hpp"

#include "core/encoding.hpp"

namespace varnhold {

namespace {

// 32 hex digits, nothing else.
std::optional<Uuid> parse_simple(std::string_view digits) {
  Uuid out;
  if (!hex_decode(digits, out.bytes)) return std::nullopt;
  return out;
}

// 8-4-4-4-12 with hyphens exactly at 8, 13, 18 and 23.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    // Checks both ways: a hyphen is required in its four slots and refused elsewhere, which leaves
    // 32 characters for the hex decoder to judge.
    if (hyphen_slot != (text[i] == '-')) return std::nullopt;
    if (!hyphen_slot) digits.push_back(text[i]);
  }
  return parse_simple(digits);
}

constexpr std::string_view kUrnPrefix = "urn:uuid:";

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrnPrefix)) return std::nullopt;
      // The prefix takes 9 of the 45 characters, leaving the 36 of the hyphenated form.
      return parse_hyphenated(text.substr(kUrnPrefix.size()));
    default:
      return std::nullopt;
  }
}

std::string Uuid::simple() const {
  return hex_encode(bytes);
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  // The positions must rise, since each one counts the hyphens already inserted: 13 is 8 digits,
  // one hyphen and 4 digits.
  for (std::size_t pos : {8, 13, 18, 23}) s.insert(pos, 1, '-');
  return s;
}

std::optional<std::string> normalize_uuid(std::string_view text) {
  auto uuid = Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return uuid->simple();
}

}  // namespace varnhold
