#pragma once
// Byte-level text helpers shared by every module: UTF-8 checks and cuts,
// whitespace trimming and ASCII case. Escaping for the formats the server
// writes is core/escape; hexadecimal and percent-encoding are core/encoding.
//
// Everything here works on bytes and ASCII only: no locale is consulted, so a
// result never depends on the process environment.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::text {

// ---- UTF-8 ------------------------------------------------------------------

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes, 1 to 4
};

// The code point that starts at byte `pos` (< s.size()); none for malformed
// input: a stray continuation byte, a truncated sequence, an overlong form, a
// UTF-16 surrogate or a value past U+10FFFF.
std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t pos);

// Whether `s` is well-formed UTF-8 throughout.
bool is_utf8(std::string_view s);

// `bytes` as UTF-8 with every byte that starts no well-formed sequence
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Cuts `s` to at most `max_bytes`, never through a character: a sequence that
// would straddle the cut goes whole. Shorter text is unchanged.
void cut_utf8(std::string& s, std::size_t max_bytes);

// ---- Whitespace and case ----------------------------------------------------

// HTTP's optional whitespace (OWS): space and horizontal tab.
inline constexpr std::string_view http_whitespace = " \t";
// C's isspace in the "C" locale: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view ascii_whitespace = " \t\n\v\f\r";

// `s` without the leading and/or trailing bytes that occur in `set`.
std::string_view trim_start(std::string_view s, std::string_view set);
std::string_view trim_end(std::string_view s, std::string_view set);
std::string_view trim(std::string_view s, std::string_view set);

// `s` without surrounding HTTP optional whitespace.
inline std::string_view trim_ows(std::string_view s) {
  return trim(s, http_whitespace);
}

// `s` with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal once A-Z are taken as a-z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether every byte is a horizontal tab or printable ASCII (0x20-0x7E): what a
// header value that carries a credential may hold.
bool is_visible_ascii(std::string_view s);

}  // namespace varnhold::text
