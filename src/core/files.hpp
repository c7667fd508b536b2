#pragma once
// Reading a whole state or configuration file. Every file the server reads at
// start-up is small and read once, so it is read whole, with plain blocking
// calls: run it on the blocking pool from a coroutine.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace varnhold {

// The bytes of the file at `path`; none when it does not exist (ENOENT), the
// system error otherwise (permission denied, a directory, an I/O error).
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

}  // namespace varnhold
