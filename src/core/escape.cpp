#include "core/escape.hpp"

#include <cstdint>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace varnhold::escape {

namespace {

// How one format writes the bytes it must escape. The backslash always gets a
// backslash, and so does the quotation mark when the format `quotes`; the
// control characters in `letters` get their C letter (\b \t \n \f \r); the
// other control characters (and DEL, when `escape_delete`) become
// `byte_prefix` and two hexadecimal digits. With `escape_unsafe_code_points`,
// bytes that start no well-formed UTF-8 sequence are escaped like control
// characters, and the code points of is_log_escaped become `code_point_open`,
// four hexadecimal digits and `code_point_close`.
struct Rules {
  bool quotes;
  std::string_view letters;
  bool escape_delete;
  std::string_view byte_prefix;
  HexCase digits;
  bool escape_unsafe_code_points = false;
  std::string_view code_point_open = "\\u";
  std::string_view code_point_close = "";
};

char letter_for(char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

void append_byte_escape(std::string& out, std::uint8_t byte, const Rules& rules) {
  out += rules.byte_prefix;
  append_hex(out, byte, rules.digits);
}

// Appends the sequence at `pos` (lead byte 0x80 or above) and returns its length.
std::size_t append_non_ascii(std::string& out, std::string_view s, std::size_t pos,
                             const Rules& rules) {
  const auto cp = text::decode_utf8(s, pos);
  if (!cp) {
    append_byte_escape(out, static_cast<std::uint8_t>(s[pos]), rules);
    return 1;
  }
  if (is_log_escaped(cp->value)) {
    // Every escaped code point is below U+10000: four digits hold it.
    out += rules.code_point_open;
    append_hex(out, static_cast<std::uint8_t>(cp->value >> 8), rules.digits);
    append_hex(out, static_cast<std::uint8_t>(cp->value & 0xFF), rules.digits);
    out += rules.code_point_close;
  } else {
    out.append(s.substr(pos, cp->length));
  }
  return cp->length;
}

std::string escaped(std::string_view s, const Rules& rules) {
  std::string out;
  out.reserve(s.size() + (rules.quotes ? 2 : 0));
  if (rules.quotes) out.push_back('"');
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const char c = s[pos];
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte >= 0x80 && rules.escape_unsafe_code_points) {
      pos += append_non_ascii(out, s, pos, rules) - 1;
    } else if (c == '\\' || (c == '"' && rules.quotes)) {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || (byte == 0x7F && rules.escape_delete)) {
      if (rules.letters.find(c) != std::string_view::npos) {
        out.push_back('\\');
        out.push_back(letter_for(c));
      } else {
        append_byte_escape(out, byte, rules);
      }
    } else {
      out.push_back(c);
    }
  }
  if (rules.quotes) out.push_back('"');
  return out;
}

}  // namespace

std::string json_string(std::string_view s) {
  return escaped(s, {.quotes = true,
                     .letters = "\b\t\n\f\r",
                     .escape_delete = false,
                     .byte_prefix = "\\u00",
                     .digits = HexCase::lower});
}

std::string toml_basic_string(std::string_view s) {
  return escaped(s, {.quotes = true,
                     .letters = "\b\t\n\f\r",
                     .escape_delete = true,
                     .byte_prefix = "\\u00",
                     .digits = HexCase::upper});
}

bool is_log_escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string log_quoted(std::string_view s) {
  return escaped(s, {.quotes = true,
                     .letters = "\t\n\r",
                     .escape_delete = true,
                     .byte_prefix = "\\x",
                     .digits = HexCase::lower,
                     .escape_unsafe_code_points = true});
}

bool is_log_bare(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto byte = static_cast<std::uint8_t>(s[pos]);
    if (byte < 0x80) {
      if (byte <= 0x20 || byte == 0x7F || byte == '"' || byte == '\\' || byte == '=') return false;
      ++pos;
      continue;
    }
    const auto cp = text::decode_utf8(s, pos);
    if (!cp || is_log_escaped(cp->value)) return false;
    pos += cp->length;
  }
  return true;
}

std::string terminal_safe(std::string_view s) {
  return escaped(s, {.quotes = false,
                     .letters = "",
                     .escape_delete = true,
                     .byte_prefix = "\\x",
                     .digits = HexCase::upper,
                     .escape_unsafe_code_points = true,
                     .code_point_open = "\\u{",
                     .code_point_close = "}"});
}

std::string cut_line(std::string line) {
  if (line.size() <= max_line_bytes) return line;
  constexpr std::string_view mark = "\u2026";  // …
  text::cut_utf8(line, max_line_bytes - mark.size());
  line += mark;
  return line;
}

std::string console_line(std::string_view fixed, std::string_view outside) {
  std::string line(fixed);
  line += terminal_safe(outside);
  return cut_line(std::move(line));
}

}  // namespace varnhold::escape
