#include "core/text.hpp"

namespace varnhold::text {

namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// How one quoting format writes the bytes it must escape. Quotation mark and
// backslash always get a backslash; the control characters in `letters` get
// their C letter (\b \t \n \f \r); the other control characters (and DEL, when
// `escape_delete`) become `numeric_prefix` and two hexadecimal digits. With
// `escape_unsafe_code_points`, bytes that start no well-formed UTF-8 sequence are
// escaped like control characters, and the code points of is_log_escaped
// become \u and four hexadecimal digits.
struct QuoteRules {
  std::string_view letters;
  bool escape_delete;
  std::string_view numeric_prefix;
  const char* digits;
  bool escape_unsafe_code_points = false;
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

void append_byte_escape(std::string& out, unsigned char byte, const QuoteRules& rules) {
  out += rules.numeric_prefix;
  out.push_back(rules.digits[byte >> 4]);
  out.push_back(rules.digits[byte & 0xF]);
}

// Appends the sequence at `pos` (lead byte 0x80 or above) and returns its length.
std::size_t append_non_ascii(std::string& out, std::string_view s, std::size_t pos,
                             const QuoteRules& rules) {
  const auto cp = decode_utf8(s, pos);
  if (!cp) {
    append_byte_escape(out, static_cast<unsigned char>(s[pos]), rules);
    return 1;
  }
  if (is_log_escaped(cp->value)) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out.push_back(rules.digits[(cp->value >> shift) & 0xF]);
  } else {
    out.append(s.substr(pos, cp->length));
  }
  return cp->length;
}

std::string quoted(std::string_view s, const QuoteRules& rules) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const char c = s[pos];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && rules.escape_unsafe_code_points) {
      pos += append_non_ascii(out, s, pos, rules) - 1;
    } else if (c == '"' || c == '\\') {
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
  out.push_back('"');
  return out;
}

}  // namespace

std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length == 0 || s.size() - pos < length) return std::nullopt;
  char32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3Fu);
  }
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < min_for_length[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool is_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto cp = decode_utf8(s, pos);
    if (!cp) return false;
    pos += cp->length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const auto cp = decode_utf8(bytes, pos)) {
      out.append(bytes.substr(pos, cp->length));
      pos += cp->length;
    } else {
      out += replacement;
      ++pos;
    }
  }
  return out;
}

std::string_view trim_start(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view trim_end(std::string_view s, std::string_view set) {
  const std::size_t last = s.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s, std::string_view set) {
  return trim_end(trim_start(s, set), set);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string json_string(std::string_view s) {
  return quoted(s, {.letters = "\b\t\n\f\r",
                    .escape_delete = false,
                    .numeric_prefix = "\\u00",
                    .digits = kLowerDigits});
}

std::string toml_basic_string(std::string_view s) {
  return quoted(s, {.letters = "\b\t\n\f\r",
                    .escape_delete = true,
                    .numeric_prefix = "\\u00",
                    .digits = kUpperDigits});
}

std::string log_quoted(std::string_view s) {
  return quoted(s, {.letters = "\t\n\r",
                    .escape_delete = true,
                    .numeric_prefix = "\\x",
                    .digits = kLowerDigits,
                    .escape_unsafe_code_points = true});
}

bool is_log_escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string terminal_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto byte_escape = [&out](unsigned char byte) {
    out += "\\x";
    out.push_back(kUpperDigits[byte >> 4]);
    out.push_back(kUpperDigits[byte & 0xF]);
  };
  for (std::size_t pos = 0; pos < s.size();) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        byte_escape(byte);
      } else if (byte == '\\') {
        out += "\\\\";
      } else {
        out.push_back(s[pos]);
      }
      ++pos;
      continue;
    }
    const auto cp = decode_utf8(s, pos);
    if (!cp) {
      byte_escape(byte);
      ++pos;
      continue;
    }
    if (is_log_escaped(cp->value)) {
      out += "\\u{";
      for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kUpperDigits[(cp->value >> shift) & 0xF]);
      out.push_back('}');
    } else {
      out.append(s.substr(pos, cp->length));
    }
    pos += cp->length;
  }
  return out;
}

std::string cut_line(std::string line) {
  if (line.size() <= max_line_bytes) return line;
  constexpr std::string_view mark = "\u2026";  // …
  std::size_t cut = max_line_bytes - mark.size();
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  line += mark;
  return line;
}

std::string console_line(std::string_view fixed, std::string_view outside) {
  std::string line(fixed);
  line += terminal_safe(outside);
  return cut_line(std::move(line));
}

bool is_log_bare(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      if (byte <= 0x20 || byte == 0x7F || byte == '"' || byte == '\\' || byte == '=') return false;
      ++pos;
      continue;
    }
    const auto cp = decode_utf8(s, pos);
    if (!cp || is_log_escaped(cp->value)) return false;
    pos += cp->length;
  }
  return true;
}

std::string percent_encode(std::string_view s, std::string_view keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c) || (c != '\0' && keep.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperDigits[byte >> 4]);
      out.push_back(kUpperDigits[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace varnhold::text
