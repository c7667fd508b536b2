/*
 * Turns a query and its viewer into SQL walks over the events table, and their rows into a page.
 * read_events runs the walks that branches lists into one vector, then cuts it to one row more
 * than the limit; make_page adds the queued events and takes a surplus as the sign of another
 * page. The filters exist twice, as SQL in branches and walk and as C++ in selects, so both must
 * change together, or an event could appear or vanish once it is committed.
 */
#include "activity/query.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace varnhold::activity {

namespace {

// What one walk is restricted to, beyond the query's own filters: a column's
// value (none for an administrator's walk over everything) and one kind
// (none when the query names no kind). One walk is one index, in order.
struct Branch {
  // Pasted into the SQL text as it stands, so it must stay one of the literals that branches sets;
  // the value is bound.
  const char* column = nullptr;
  std::string value;
  std::optional<EventKind> kind;
};

// from_row reads these by position, 0 to 15, so a column added or moved here must move there too.
constexpr const char* columns =
    "id, time_ms, kind, user, account_uuid, account_name, client_address, subject_user, "
    "server_id, server_address, outcome, reason, duration_ms, join_id, sign_in_id, request";

StoredEvent from_row(const sqlite::Statement& row) {
  StoredEvent stored;
  stored.id = row.column_int64(0);
  Event& e = stored.event;
  e.time_ms = row.column_int64(1);
  e.kind = event_kind_from_name(row.column_text(2)).value_or(EventKind::join);
  e.user = row.column_text(3);
  e.account_uuid = row.column_text(4);
  e.account_name = row.column_text(5);
  e.client_address = row.column_text(6);
  e.subject_user = row.column_text(7);
  e.server_id = row.column_text(8);
  e.server_address = row.column_text(9);
  e.outcome = row.column_text(10);
  e.reason = row.column_text(11);
  // Tested for NULL so that an absent duration stays apart from one of 0.
  if (!row.column_is_null(12)) e.duration_ms = row.column_int64(12);
  e.join_id = row.column_text(13);
  e.sign_in_id = static_cast<std::uint64_t>(row.column_int64(14));
  e.request = row.column_text(15);
  return stored;
}

// The walks that together cover what the viewer may see, leaving out those
// the filters rule out anyway.
std::vector<Branch> branches(const ActivityQuery& query) {
  const ActivityViewer& viewer = query.viewer;
  std::vector<Branch> sides;
  if (viewer.admin) {
    sides.push_back(Branch{});
  } else {
    // With a filter on another user this walk would match nothing, but the account walks stay: the
    // viewer may see what others did there.
    if (!query.user || *query.user == viewer.username) {
      sides.push_back(Branch{"user", viewer.username, {}});
    }
    std::set<std::string> seen;
    for (const std::string& uuid : viewer.uuids) {
      if (query.account_uuid && *query.account_uuid != uuid) continue;
      if (seen.insert(uuid).second) sides.push_back(Branch{"account_uuid", uuid, {}});
    }
  }
  if (query.kinds.empty()) return sides;
  // Several kinds in one walk would need a sort of every matching row; one
  // walk per kind stays in index order and stops at the page's end.
  std::set<EventKind> kinds(query.kinds.begin(), query.kinds.end());
  std::vector<Branch> out;
  for (const Branch& side : sides) {
    for (EventKind kind : kinds) out.push_back(Branch{side.column, side.value, kind});
  }
  return out;
}

Result<void> walk(sqlite::Database& db, const ActivityQuery& query, const Branch& branch,
                  std::vector<StoredEvent>& out) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM events WHERE 1";
  if (branch.column != nullptr) {
    sql += " AND ";
    sql += branch.column;
    sql += " = ?";
  }
  if (branch.kind) sql += " AND kind = ?";
  if (query.user) sql += " AND user = ?";
  if (query.account_uuid) sql += " AND account_uuid = ?";
  if (query.join_id) sql += " AND join_id = ?";
  if (query.since_ms) sql += " AND time_ms >= ?";
  if (query.until_ms) sql += " AND time_ms < ?";
  // Compared as a pair: after (1000, 7) come (1000, 6) and (999, 50), but not (1000, 7) itself.
  if (query.after) sql += " AND (time_ms, id) < (?, ?)";
  sql += " ORDER BY time_ms DESC, id DESC LIMIT ?";

  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  int at = 1;
  // The binds follow the order of the conditions above, since each ? is numbered by its place in
  // the text.
  if (branch.column != nullptr) statement->bind(at++, std::string_view(branch.value));
  if (branch.kind) statement->bind(at++, event_kind_name(*branch.kind));
  if (query.user) statement->bind(at++, std::string_view(*query.user));
  if (query.account_uuid) statement->bind(at++, std::string_view(*query.account_uuid));
  if (query.join_id) statement->bind(at++, std::string_view(*query.join_id));
  if (query.since_ms) statement->bind(at++, *query.since_ms);
  if (query.until_ms) statement->bind(at++, *query.until_ms);
  if (query.after) {
    statement->bind(at++, query.after->time_ms);
    statement->bind(at++, query.after->id);
  }
  statement->bind(at++, static_cast<std::int64_t>(query.limit + 1));
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    out.push_back(from_row(*statement));
  }
}

// Newest first, each id once (the file's copy wins: it is committed).
void sort_unique(std::vector<StoredEvent>& events) {
  // The order puts two copies of an event side by side, the committed one first, and unique keeps
  // the first of equal neighbours. This needs both copies to carry the same time_ms.
  std::stable_sort(events.begin(), events.end(), newer);
  auto last = std::unique(events.begin(), events.end(),
                          [](const StoredEvent& a, const StoredEvent& b) { return a.id == b.id; });
  events.erase(last, events.end());
}

}  // namespace

bool newer(const StoredEvent& a, const StoredEvent& b) {
  if (a.event.time_ms != b.event.time_ms) return a.event.time_ms > b.event.time_ms;
  if (a.id != b.id) return a.id > b.id;
  return a.committed && !b.committed;
}

bool selects(const ActivityQuery& query, const StoredEvent& stored) {
  const Event& e = stored.event;
  if (!query.kinds.empty() &&
      std::find(query.kinds.begin(), query.kinds.end(), e.kind) == query.kinds.end()) {
    return false;
  }
  if (query.user && e.user != *query.user) return false;
  if (query.account_uuid && e.account_uuid != *query.account_uuid) return false;
  if (query.join_id && e.join_id != *query.join_id) return false;
  if (query.since_ms && e.time_ms < *query.since_ms) return false;
  if (query.until_ms && e.time_ms >= *query.until_ms) return false;
  if (query.after && !(e.time_ms < query.after->time_ms ||
                       (e.time_ms == query.after->time_ms && stored.id < query.after->id))) {
    return false;
  }
  const ActivityViewer& viewer = query.viewer;
  if (viewer.admin) return true;
  // An absent user or account is empty here but NULL in the file, where = never matches it; the
  // empty tests keep both sides alike.
  if (!e.user.empty() && e.user == viewer.username) return true;
  return !e.account_uuid.empty() &&
         std::find(viewer.uuids.begin(), viewer.uuids.end(), e.account_uuid) != viewer.uuids.end();
}

Result<std::vector<StoredEvent>> read_events(sqlite::Database& db, const ActivityQuery& query) {
  std::vector<StoredEvent> out;
  const std::vector<Branch> walks = branches(query);
  // The newest events may all lie in one walk, so each fetches up to limit + 1 rows: with a limit
  // of 50, six walks give at most 306, cut to 51 below.
  for (const Branch& branch : walks) {
    if (auto done = walk(db, query, branch, out); !done) return std::unexpected(done.error());
  }
  if (walks.size() > 1) sort_unique(out);
  if (out.size() > query.limit + 1) out.resize(query.limit + 1);
  return out;
}

ActivityPage make_page(const ActivityQuery& query, std::vector<StoredEvent> from_file,
                       std::vector<StoredEvent> queued) {
  std::vector<StoredEvent> all = std::move(from_file);
  all.insert(all.end(), std::make_move_iterator(queued.begin()),
             std::make_move_iterator(queued.end()));
  sort_unique(all);
  ActivityPage page;
  if (all.size() > query.limit) {
    all.resize(query.limit);
    // The cursor is the last event kept, as the next page starts strictly after it: with a limit
    // of 2 and ids 9, 8, 7 at one time, this page ends at 8 and the next starts at 7.
    page.next = ActivityCursor{all.back().event.time_ms, all.back().id};
  }
  // Rows from read_events still carry other users' addresses on a shared account; they are cleared
  // only here.
  if (!query.viewer.admin) {
    for (StoredEvent& stored : all) {
      if (stored.event.user != query.viewer.username) stored.event.client_address.clear();
    }
  }
  page.events = std::move(all);
  return page;
}

}  // namespace varnhold::activity
