/*
 * Turns bytes into hexadecimal or percent-encoded text and back. Percent-encoding writes its
 * escapes through append_hex and percent-decoding reads them through hex_decode, so both forms
 * share one set of digit rules. No state is kept between calls.
 */
#include "core/encoding.hpp"

namespace varnhold {

namespace {

constexpr std::string_view lower_digits = "0123456789abcdef";
constexpr std::string_view upper_digits = "0123456789ABCDEF";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, std::uint8_t byte, HexCase letters) {
  const std::string_view digits = letters == HexCase::upper ? upper_digits : lower_digits;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

void hex_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out, HexCase letters) {
  const std::string_view digits = letters == HexCase::upper ? upper_digits : lower_digits;
  // Stops at whichever side runs out first, so a short `out` gets whole pairs only: with 5
  // characters, i = 2 fails 5 < 5 after two bytes.
  for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < out.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out(bytes.size() * 2, '\0');
  hex_encode_into(bytes, out, letters);
  return out;
}

bool hex_decode(std::string_view digits, std::span<std::uint8_t> out) {
  if (digits.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(digits[2 * i]);
    const int lo = hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string percent_encode(std::string_view s, std::string_view keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // A zero byte is escaped even when `keep` contains one.
    if (is_ascii_alnum(c) || (c != '\0' && keep.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      append_hex(out, static_cast<std::uint8_t>(c), HexCase::upper);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      std::uint8_t byte = 0;
      // The count includes the '%' itself, so "%4" at the end leaves 2 and is refused. `i` is
      // below the size here, so the subtraction cannot wrap.
      if (text.size() - i < 3 || !hex_decode(text.substr(i + 1, 2), {&byte, 1})) {
        return std::nullopt;
      }
      // The decoded byte goes straight to `out` and is not looked at again: "%2B" stays a '+' even
      // when a plain '+' means a space.
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace varnhold
