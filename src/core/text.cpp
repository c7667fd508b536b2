/*
 * Decodes and repairs UTF-8, trims, and compares text byte by byte. decode_utf8 decides what is
 * well formed; is_utf8 and utf8_lossy step through a text by the lengths it returns. The trims
 * return views into their argument, so its storage must outlive the result.
 */
#include "core/text.hpp"

namespace varnhold::text {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<CodePoint> decode_utf8(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  // Length 0 means a byte that cannot lead, such as 0x80 or 0xFF. The subtraction cannot wrap
  // because pos is below the size.
  if (length == 0 || s.size() - pos < length) return std::nullopt;
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // starts as 0x02, becomes 0x82 and ends as 0x20AC.
  char32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3Fu);
  }
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0 with length 2, below the minimum of 0x80, and so is refused as overlong.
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
      // Only one byte is skipped, so that a valid character right after a bad byte is kept. A
      // truncated E2 82 gives two replacements.
      ++pos;
    }
  }
  return out;
}

void cut_utf8(std::string& s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return;
  // s[cut] is the first byte to go; if it continues a character, the cut moves back to that
  // character's lead. E2 82 AC after "a", cut to 3 bytes, moves from 3 to 1 and leaves "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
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

// An empty string passes.
bool is_visible_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace varnhold::text
