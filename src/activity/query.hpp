#pragma once
// Reading the record: which events a query and its viewer select, the SQL
// that finds them newest first along an index, and the merge of the file's
// rows with the events still queued in memory.

#include <cstddef>
#include <vector>

#include "activity/activity_record.hpp"
#include "activity/sqlite.hpp"
#include "core/error.hpp"

namespace varnhold::activity {

// Whether `stored` is selected by the query's filters, its cursor and what
// its viewer may see.
bool selects(const ActivityQuery& query, const StoredEvent& stored);

// Up to query.limit + 1 selected events from the file, newest first. For a
// user, one indexed walk per thing they may see (their own name, each of
// their accounts), merged.
Result<std::vector<StoredEvent>> read_events(sqlite::Database& db, const ActivityQuery& query);

// The page from the rows of the file and the queued events (both newest
// first, either may hold an event the other holds): merged, each event once,
// cut at the limit, addresses blanked where the viewer may not see them.
ActivityPage make_page(const ActivityQuery& query, std::vector<StoredEvent> from_file,
                       std::vector<StoredEvent> queued);

// The order of the list: newer first, then the higher id.
bool newer(const StoredEvent& a, const StoredEvent& b);

}  // namespace varnhold::activity
