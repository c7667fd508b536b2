#include "activity/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace varnhold::activity {

namespace {

// Version 0 to 1: the events table and the indexes its queries walk. Every
// list is newest first, (time_ms, id) descending, so each index ends in
// time_ms (and the rowid after it); absent values are NULL, and the partial
// indexes leave those rows out.
constexpr const char* version_1 = R"sql(
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  time_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  user TEXT,
  account_uuid TEXT,
  account_name TEXT,
  client_address TEXT,
  subject_user TEXT,
  server_id TEXT,
  server_address TEXT,
  outcome TEXT,
  reason TEXT,
  duration_ms INTEGER,
  join_id TEXT,
  sign_in_id INTEGER,
  request TEXT
);
CREATE INDEX events_by_time ON events (time_ms);
CREATE INDEX events_by_kind ON events (kind, time_ms);
CREATE INDEX events_by_user ON events (user, time_ms) WHERE user IS NOT NULL;
CREATE INDEX events_by_account ON events (account_uuid, time_ms) WHERE account_uuid IS NOT NULL;
CREATE INDEX events_by_join ON events (join_id) WHERE join_id IS NOT NULL;
)sql";

// Version 1 to 2: a kind within one user's or one account's events, newest
// first, without walking all of them (a user's failed joins, say).
constexpr const char* version_2 = R"sql(
CREATE INDEX events_by_user_kind ON events (user, kind, time_ms) WHERE user IS NOT NULL;
CREATE INDEX events_by_account_kind ON events (account_uuid, kind, time_ms)
  WHERE account_uuid IS NOT NULL;
)sql";

using Step = std::function<Result<void>(sqlite::Database&)>;

// Step i takes a file from version i to version i + 1.
const std::vector<Step>& steps() {
  static const std::vector<Step> all = {
      [](sqlite::Database& db) { return db.exec(version_1); },
      [](sqlite::Database& db) { return db.exec(version_2); },
  };
  return all;
}

}  // namespace

Result<void> migrate(sqlite::Database& db, int target) {
  static_assert(schema_version == 2, "add the step to the new version to steps()");
  auto version = db.query_int("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version > schema_version) {
    return fail(
        fmt::format("the activity record has schema version {}, newer than this server's {}",
                    *version, schema_version));
  }
  if (*version == 0) {
    // Only takes effect before the first table exists; pages freed by
    // pruning are then given back by PRAGMA incremental_vacuum.
    if (auto set = db.exec("PRAGMA auto_vacuum = INCREMENTAL"); !set) return set;
  }
  const auto last = std::min(steps().size(), static_cast<std::size_t>(target));
  for (auto v = static_cast<std::size_t>(*version); v < last; ++v) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto stepped = steps()[v](db);
    if (stepped) stepped = db.exec(fmt::format("PRAGMA user_version = {}", v + 1));
    if (stepped) stepped = db.exec("COMMIT");
    if (!stepped) {
      (void)db.exec("ROLLBACK");
      return stepped;
    }
  }
  return {};
}

Result<void> check_readable(sqlite::Database& db) {
  if (auto version = db.query_int("PRAGMA user_version"); !version) {
    return std::unexpected(version.error());
  }
  if (auto tables = db.query_int("SELECT count(*) FROM sqlite_schema"); !tables) {
    return std::unexpected(tables.error());
  }
  auto events =
      db.query_int("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'events'");
  if (!events) return std::unexpected(events.error());
  if (*events == 1) {
    if (auto last = db.query_int("SELECT coalesce(max(id), 0) FROM events"); !last) {
      return std::unexpected(last.error());
    }
  }
  auto statement = db.prepare("PRAGMA quick_check(1)");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (*row && statement->column_text(0) != "ok") {
    return std::unexpected(
        sqlite::make_error(SQLITE_CORRUPT, std::string(statement->column_text(0))));
  }
  return {};
}

}  // namespace varnhold::activity
