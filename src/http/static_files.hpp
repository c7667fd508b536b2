#pragma once
// The static-file service that serves the web interface from a directory.
//
// - GET and HEAD only; any other method gets 405 with `Allow: GET,HEAD`.
// - The raw path is percent-decoded once, then split on '/'. A path that is
//   not UTF-8, holds a NUL byte or a backslash, has a ".." component, or has a
//   malformed %-escape is refused with 404, before any file is touched. An
//   encoded slash (%2F) decodes to a separator like a plain one; "." and empty
//   components are skipped.
// - The directory itself may be a symbolic link (or a mount point). Inside it,
//   a file is opened beneath it (http/open_beneath.hpp): links that stay
//   inside are followed, a link that leads out of it is 404 like a missing
//   file, whichever component it is and wherever it points.
// - A path ending in '/' serves that directory's index.html. A directory named
//   without the trailing slash is redirected (307) to the same path with '/'
//   appended; the Location is rebuilt from the decoded components, so it is
//   always a same-origin path ("//evil.example" becomes "/evil.example/"), and
//   keeps the query.
// - Only regular files are served; a missing file, a missing directory or
//   anything else gives 404 with an empty body.
// - Validators: ETag from modification time and size, Last-Modified.
//   If-None-Match (or, without it, If-Modified-Since) → 304 with an empty body.
// - One byte range (bytes=a-b, a-, -n) → 206 with Content-Range; a range that
//   starts past the end → 416 with "bytes */<size>". Several ranges, or a Range
//   header that cannot be parsed, get the whole file with 200. If-Range is
//   honoured (exact ETag or Last-Modified date).
// - A body (the file or the range) up to the cache's per-file limit is read
//   whole on the blocking pool. Small files are then kept in memory (see
//   http/file_cache.hpp) and answered from there, byte for byte as from the
//   disk, while they stay unchanged: the answer references the kept bytes
//   (Response::shared_body) and the connections write them in place. A longer body stays in the
//   open file and is read piece by piece as the connection writes it (http/file_body.hpp), so
//   memory does not grow with the file. While max_open_file_bodies are being written, another such
//   answer is 503.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/file_cache.hpp"
#include "http/message.hpp"

namespace varnhold::http {

// `cache` holds the small files served; none turns keeping them off.
Handler static_files(std::filesystem::path dir,
                     std::shared_ptr<FileCache> cache = std::make_shared<FileCache>());

// The components of a request path after decoding, or none when the path is
// refused (see above).
std::optional<std::vector<std::string>> static_path_components(std::string_view raw_path);

}  // namespace varnhold::http
