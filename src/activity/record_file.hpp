#pragma once
// The record's file on disk: created owner-only before SQLite opens it,
// opened in WAL mode with synchronous=NORMAL, checked, migrated; a damaged
// file is moved aside (with its -wal and -shm, no connection open on it) and
// a new one made.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "activity/sqlite.hpp"
#include "core/error.hpp"

namespace varnhold::activity {

struct OpenedFile {
  sqlite::Database db;
  // Where a damaged file went, and what SQLite said about it.
  std::optional<std::filesystem::path> moved_to;
  std::string damage;
};

// Opens `path` for writing. `now_ms` names a file moved aside
// ("activity.sqlite3.corrupt-20250301T120000Z"); `max_page_count` is for
// tests that need a full disk.
Result<OpenedFile> open_record_file(const std::filesystem::path& path, std::int64_t now_ms,
                                    std::optional<std::int64_t> max_page_count = {});

// A read-only connection to the record.
Result<sqlite::Database> open_record_reader(const std::filesystem::path& path);

// The name a damaged `path` is moved to at `now_ms`.
std::filesystem::path corrupt_name(const std::filesystem::path& path, std::int64_t now_ms);

}  // namespace varnhold::activity
