#pragma once
// Whole-file replacement of the state files: write a temporary sibling, sync
// it, rename it over the target. A reader (or the next start after a crash)
// sees either the complete old or the complete new content.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnhold {

// ".<name>.<random u64>.tmp" beside `path`; fails with "state path has no file
// name" (invalid argument) when `path` has no usable last component.
Result<std::filesystem::path> temporary_path(const std::filesystem::path& path);

// Synchronous form, for callers already on the blocking pool.
Result<void> atomic_write_sync(const std::filesystem::path& path, std::string_view contents);

// Runs the write on the blocking pool and resumes on the caller's executor.
boost::asio::awaitable<Result<void>> atomic_write(std::filesystem::path path, std::string contents);

}  // namespace varnhold
