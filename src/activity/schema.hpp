#pragma once
// The record's schema and its migrations. PRAGMA user_version says which
// schema a file holds: 0 for a new file, then one step per version, each in
// its own transaction, so a file from any earlier version is brought up to
// date at start and one from a newer server is left alone.

#include "activity/sqlite.hpp"
#include "core/error.hpp"

namespace varnhold::activity {

// The version this server writes.
inline constexpr int schema_version = 2;

// Applies the steps from the file's version up to `target` (schema_version;
// tests make older files with a lower one). A file of a newer version than
// schema_version is refused (and not touched).
Result<void> migrate(sqlite::Database& db, int target = schema_version);

// Reads enough of the file to tell a database from a damaged file: the
// header, the schema and the events table's last page, and a quick check of
// every page. Corruption comes back as an error that sqlite::is_corrupt
// recognises.
Result<void> check_readable(sqlite::Database& db);

}  // namespace varnhold::activity
