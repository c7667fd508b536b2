#pragma once
// Escaping for the formats the server writes by hand: JSON strings, TOML basic
// strings, the operator log's values, and text that reaches a terminal (the
// server's console lines and everything the relay prints).
//
// Everything here works on bytes and ASCII only: no locale is consulted, so a
// result never depends on the process environment.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnhold::escape {

// `s` as a JSON string, quotes included: quotation mark and backslash escaped,
// \b \t \n \f \r, other control characters as \u00xx; everything else
// (solidus, DEL, any other byte) unchanged.
std::string json_string(std::string_view s);

// `s` as a TOML basic string, quotes included: quotation mark and backslash
// escaped, \b \t \n \f \r, other control characters and DEL as \u00XX;
// everything else, non-ASCII included, unchanged.
std::string toml_basic_string(std::string_view s);

// ---- The terminal -------------------------------------------------------------
// The operator log and the console escape the same code points, each in its
// own notation, so that a terminal showing a line can neither be driven by it
// (C1 controls such as CSI) nor made to show its text in another order
// (bidirectional controls).

// Whether a terminal's text escapes this code point: C0 controls, DEL, C1
// controls, the bidirectional formatting characters (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
// (U+2028, U+2029), which some viewers break lines at.
bool is_log_escaped(char32_t code_point);

// `s` as an operator-log value: quoted, with quotation mark and backslash
// escaped, \n \t \r, other control characters and DEL as \xnn, each byte
// that starts no well-formed UTF-8 sequence as \xnn, and the code points of
// is_log_escaped above U+007F as \unnnn.
std::string log_quoted(std::string_view s);

// Whether `s` can stand in the operator log unquoted: non-empty, well-formed
// UTF-8 without space, quotation mark, backslash, equals sign or any code
// point that is_log_escaped.
bool is_log_bare(std::string_view s);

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

}  // namespace varnhold::escape
