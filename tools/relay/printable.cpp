/*
 * Rewrites a string in one pass from left to right, deciding at each position whether to copy,
 * double or escape what it finds there.
 */
#include "relay/printable.hpp"

#include <fmt/core.h>

#include "core/text.hpp"

namespace varnhold::relay {
namespace {

bool shown_escaped(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
      ++pos;
    } else if (byte == '\\') {
      out += "\\\\";
      ++pos;
    } else if (byte < 0x80) {
      out.push_back(text[pos]);
      ++pos;
    } else if (auto point = text::decode_utf8(text, pos)) {
      if (shown_escaped(point->value)) {
        out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(point->value));
      } else {
        out.append(text.substr(pos, point->length));
      }
      pos += point->length;
    } else {
      // No character could be decoded here, so just this byte is spelled out and decoding starts
      // afresh at the next: a stray 0xFF costs one escape, not the text after it.
      out += fmt::format("\\x{:02X}", byte);
      ++pos;
    }
  }
  return out;
}

}  // namespace varnhold::relay
