#pragma once
// Byte-level text helpers shared by every module: UTF-8 checks, whitespace
// trimming, ASCII case, hexadecimal digits, and the quoting and escaping of
// the formats the server writes by hand (JSON strings, TOML basic strings,
// operator-log values, percent-encoding).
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

// ---- Hexadecimal --------------------------------------------------------------

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// ---- Quoting and escaping -----------------------------------------------------

// `s` as a JSON string, quotes included: quotation mark and backslash escaped,
// \b \t \n \f \r, other control characters as \u00xx; everything else
// (solidus, DEL, any other byte) unchanged.
std::string json_string(std::string_view s);

// `s` as a TOML basic string, quotes included: quotation mark and backslash
// escaped, \b \t \n \f \r, other control characters and DEL as \u00XX;
// everything else, non-ASCII included, unchanged.
std::string toml_basic_string(std::string_view s);

// `s` as an operator-log value: quoted, with quotation mark and backslash
// escaped, \n \t \r, other control characters and DEL as \xnn, each byte
// that starts no well-formed UTF-8 sequence as \xnn, and the code points of
// is_log_escaped above U+007F as \unnnn. A terminal showing the line can then
// neither be driven by it (C1 controls such as CSI) nor made to show its text
// in another order (bidirectional controls).
std::string log_quoted(std::string_view s);

// Whether the operator log escapes this code point: C0 controls, DEL, C1
// controls, the bidirectional formatting characters (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
// (U+2028, U+2029), which some viewers break lines at.
bool is_log_escaped(char32_t code_point);

// `s` as it may reach a terminal, unquoted: C0 control characters, DEL and
// bytes that start no well-formed UTF-8 sequence as \xNN, the other code
// points of is_log_escaped as \u{NNNN}, and the backslash doubled, so that an
// escape in the output is always one this function wrote. Everything else,
// other UTF-8 included, is unchanged: an ordinary name prints as itself. The
// console lines that carry outside text, and everything the relay prints,
// go through this.
std::string terminal_safe(std::string_view s);

// The longest line the server writes to its console or log, line break
// excluded: a value from outside cannot make one line fill a terminal or a
// journal entry.
inline constexpr std::size_t max_line_bytes = 4096;

// `line` cut to `max_line_bytes`: a longer line keeps what fits in front of a
// visible "…" (never half a character). Shorter lines are unchanged.
std::string cut_line(std::string line);

// `fixed` followed by `outside` through terminal_safe, cut with cut_line: one
// console line that carries a value from outside and cannot be made into two,
// or steer the terminal. "Added account: " + "Steve" stays byte for byte.
std::string console_line(std::string_view fixed, std::string_view outside);

// Whether `s` can stand in the operator log unquoted: non-empty, well-formed
// UTF-8 without space, quotation mark, backslash, equals sign or any code
// point that is_log_escaped.
bool is_log_bare(std::string_view s);

// `s` percent-encoded with upper-case digits: ASCII letters, digits and the
// bytes in `keep` stay as they are, a space becomes '+' when `space_as_plus`,
// every other byte %XX.
std::string percent_encode(std::string_view s, std::string_view keep, bool space_as_plus = false);

}  // namespace varnhold::text
