#pragma once
// Content types of the web interface's files, chosen by file extension.

#include <string_view>

namespace varnhold::http {

// The content type for a file name ("index.html" → "text/html; charset=utf-8");
// application/octet-stream for an unknown or missing extension. Text types
// carry charset=utf-8. The extension is compared without regard to case.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace varnhold::http
