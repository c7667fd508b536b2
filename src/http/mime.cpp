/*
 * Maps a file name to a content type by cutting it down to its last path component, lowering the
 * case of what follows the last dot and scanning a small fixed table.
 */
#include "http/mime.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace varnhold::http {

std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  }};
  const std::size_t slash = file_name.find_last_of('/');
  // Makes the dot == 0 test below see the name's own start: "icons/.png" becomes ".png" and counts
  // as having no extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::size_t dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // "app.min.JS" gives "js"; a name ending in a dot gives an empty extension, which matches no
  // entry.
  const std::string ext = text::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [extension, type] : types) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace varnhold::http
