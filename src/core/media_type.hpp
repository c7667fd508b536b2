#pragma once
// HTTP's tokens and media types (RFC 9110), read the same way by the server,
// its outbound client and the relay.

#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace varnhold {

// One or more token characters: what methods, header names and the two
// halves of a media type are made of.
inline bool is_http_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// The media type of a Content-Type value, "type/subtype" lower-cased and
// without parameters; empty when the value names none.
inline std::string media_type_of(std::string_view content_type) {
  const std::string_view essence = text::trim_ows(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_http_token(essence.substr(0, slash)) ||
      !is_http_token(essence.substr(slash + 1))) {
    return {};
  }
  return text::ascii_lower(essence);
}

}  // namespace varnhold
