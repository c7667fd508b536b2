#pragma once
// Files with plain blocking calls: reading a whole state or configuration file
// (every file the server reads at start-up is small and read once, so it is
// read whole) and writing all of a buffer. Run them on the blocking pool from
// a coroutine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace varnhold {

// The bytes of the file at `path`; none when it does not exist (ENOENT), the
// system error otherwise (permission denied, a directory, an I/O error).
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`, retrying short writes and interrupted calls;
// false when a write fails, with errno telling why.
bool write_all(int fd, std::string_view data);

// errno as an error code: take it right after the call that failed.
std::error_code errno_code();

}  // namespace varnhold
