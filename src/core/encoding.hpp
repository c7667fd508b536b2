#pragma once
// Bytes written as text digit by digit: hexadecimal, and percent-encoding
// (URL components, form bodies and query strings). base64url has its own
// file (core/base64url).
//
// Everything here works on bytes and ASCII only: no locale is consulted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnhold {

// ---- Hexadecimal ------------------------------------------------------------

enum class HexCase { lower, upper };

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Appends `byte` as two hexadecimal digits.
void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::lower);

// Each byte as two hexadecimal digits, in order.
std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);

// Writes each byte of `bytes` as two hexadecimal digits into `out`, which
// holds exactly twice as many characters; for callers that must not allocate.
void hex_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out,
                     HexCase letters = HexCase::lower);

// Reads `digits` (either case, nothing else) into `out`; false unless there
// are exactly two digits for each byte of `out`. `out` may be changed on failure.
bool hex_decode(std::string_view digits, std::span<std::uint8_t> out);

// ---- Percent-encoding ---------------------------------------------------------

// `s` percent-encoded with upper-case digits: ASCII letters, digits and the
// bytes in `keep` stay as they are, a space becomes '+' when `space_as_plus`,
// every other byte %XX.
std::string percent_encode(std::string_view s, std::string_view keep, bool space_as_plus = false);

// Percent-decodes `text` ('+' as a space when `plus_is_space`). None when a
// '%' is not followed by two hexadecimal digits. The result may be any bytes.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace varnhold
