// The record's writer and reader against real files: queued events are seen
// before their batch commits, the queue never blocks and counts what it
// drops, a full disk is counted and survived, retention and the size cap
// prune the oldest events, and pages walk the list without gaps or repeats,
// for administrators and users alike.
#include "activity/activity_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "activity/query.hpp"
#include "activity/sqlite.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t record_now = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
constexpr std::int64_t one_day_ms = 86'400'000;

ActivityOptions record_options(const TempDir& dir) {
  return ActivityOptions{.path = dir / "activity.sqlite3", .clock = [] { return record_now; }};
}

Event join_at(std::int64_t time_ms, std::string user, std::string account, std::string join_id) {
  return Event{.kind = EventKind::join,
               .time_ms = time_ms,
               .user = std::move(user),
               .account_uuid = std::move(account),
               .client_address = "192.0.2.7",
               .outcome = "VARNHOLD/1 OK",
               .join_id = std::move(join_id)};
}

ActivityQuery admin_query(std::size_t limit = 50) {
  ActivityQuery query;
  query.limit = limit;
  query.viewer.admin = true;
  return query;
}

std::vector<std::string> join_ids(const ActivityPage& page) {
  std::vector<std::string> ids;
  for (const StoredEvent& stored : page.events) ids.push_back(stored.event.join_id);
  return ids;
}

// Holds the database's write lock from a connection of its own, so the
// writer's next batch cannot commit until it is released.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& path) {
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    EXPECT_TRUE(db_.exec("BEGIN IMMEDIATE"));
  }
  ~WriteLock() { (void)db_.exec("ROLLBACK"); }

 private:
  sqlite::Database db_;
};

TEST(ActivityRecord, NewestFirstAndFiltered) {
  TempDir dir;
  ActivityRecord record(record_options(dir));
  record.record(join_at(record_now - 3000, "bob", "b0b", "j1"));
  record.record(Event{.kind = EventKind::login, .time_ms = record_now - 2000, .user = "carol"});
  record.record(join_at(record_now - 1000, "carol", "ca7", "j2"));
  ASSERT_TRUE(record.wait_idle(10s));

  auto all = record.query(admin_query());
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->events.size(), 3u);
  EXPECT_EQ(all->events[0].event.join_id, "j2");
  EXPECT_EQ(all->events[1].event.kind, EventKind::login);
  EXPECT_EQ(all->events[2].event.join_id, "j1");
  EXPECT_FALSE(all->next);
  for (const StoredEvent& stored : all->events) EXPECT_TRUE(stored.committed);
  EXPECT_EQ(all->events[2].event, join_at(record_now - 3000, "bob", "b0b", "j1"));

  ActivityQuery by_kind = admin_query();
  by_kind.kinds = {EventKind::login};
  EXPECT_EQ(record.query(by_kind)->events.size(), 1u);
  ActivityQuery by_user = admin_query();
  by_user.user = "carol";
  EXPECT_EQ(join_ids(*record.query(by_user)), (std::vector<std::string>{"j2", ""}));
  ActivityQuery by_account = admin_query();
  by_account.account_uuid = "b0b";
  EXPECT_EQ(join_ids(*record.query(by_account)), std::vector<std::string>{"j1"});
  ActivityQuery by_time = admin_query();
  by_time.since_ms = record_now - 2000;
  by_time.until_ms = record_now - 1000;  // exclusive
  EXPECT_EQ(join_ids(*record.query(by_time)), std::vector<std::string>{""});
  ActivityQuery by_join = admin_query();
  by_join.join_id = "j1";
  EXPECT_EQ(join_ids(*record.query(by_join)), std::vector<std::string>{"j1"});
}

// A join's events are found by its id even before their batch commits.
TEST(ActivityRecord, QueuedEventsAreFoundBeforeTheirBatchCommits) {
  TempDir dir;
  ActivityOptions options = record_options(dir);
  options.first_retry_pause = 20ms;
  ActivityRecord record(options);
  record.record(join_at(record_now, "bob", "b0b", "first"));
  ASSERT_TRUE(record.wait_idle(10s));
  {
    WriteLock held(options.path);
    record.record(join_at(record_now + 1, "bob", "b0b", "waiting"));
    ActivityQuery query = admin_query();
    query.join_id = "waiting";
    auto page = record.query(query);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->events.size(), 1u);
    EXPECT_FALSE(page->events[0].committed);
    EXPECT_EQ(record.query(admin_query())->events.size(), 2u);
  }
  ASSERT_TRUE(record.wait_idle(20s));
  ActivityQuery query = admin_query();
  query.join_id = "waiting";
  auto page = record.query(query);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_TRUE(page->events[0].committed);
}

// With the disk held up, record() neither waits nor grows the queue past its
// bound: what does not fit is dropped and counted.
TEST(ActivityRecord, AFullQueueDropsAndCountsWithoutWaiting) {
  TempDir dir;
  ActivityOptions options = record_options(dir);
  options.queue_capacity = 100;
  options.first_retry_pause = 20ms;
  ActivityRecord record(options);
  record.record(join_at(record_now, "bob", "b0b", "open"));
  ASSERT_TRUE(record.wait_idle(10s));
  {
    WriteLock held(options.path);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i) record.record(join_at(record_now + i, "bob", "b0b", "q"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const ActivityHealth health = record.health();
    EXPECT_EQ(health.dropped, 50u);
    EXPECT_EQ(health.queued, 100u);
  }
  ASSERT_TRUE(record.wait_idle(20s));
  const ActivityHealth health = record.health();
  EXPECT_EQ(health.committed, 101u);
  EXPECT_EQ(health.lost, 0u);
}

// SQLite's page limit stands in for a full disk: writes fail with SQLite's
// own "database or disk is full", are counted, and the record keeps taking
// events without blocking.
TEST(ActivityRecord, AFullDiskIsCountedAndSurvived) {
  TempDir dir;
  ActivityOptions options = record_options(dir);
  options.max_page_count = 40;
  options.queue_capacity = 500;
  options.first_retry_pause = 10ms;
  options.max_retry_pause = 50ms;
  const std::string long_reason(900, 'r');
  {
    ActivityRecord record(options);
    // One event goes in before the flood, so something has committed whatever
    // the writer's timing.
    record.record(join_at(record_now, "bob", "b0b", "first"));
    ASSERT_TRUE(record.wait_idle(10s));
    for (int i = 0; i < 2000; ++i) {
      Event event = join_at(record_now + i, "bob", "b0b", "j" + std::to_string(i));
      event.reason = long_reason;
      record.record(event);
    }
    ASSERT_TRUE(eventually(
        [&] {
          const ActivityHealth health = record.health();
          return health.write_failures > 0 && health.dropped > 0;
        },
        20s));
    const ActivityHealth health = record.health();
    EXPECT_FALSE(health.writable);
    EXPECT_GE(health.write_failures, 1u);
    EXPECT_GT(health.dropped, 0u);
    EXPECT_NE(health.last_error.find("full"), std::string::npos) << health.last_error;
    // Reading still works, and shows the queued events too.
    auto page = record.query(admin_query(10));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->events.size(), 10u);
  }
  // Whatever committed before the disk filled is intact.
  auto db = sqlite::Database::open(options.path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->step().value_or(false));
  EXPECT_EQ(check->column_text(0), "ok");
  EXPECT_GT(db->query_int("SELECT count(*) FROM events").value_or(0), 0);
}

// Another program wrote rows under the ids the record was about to use: the
// batch is numbered again above them and goes through, nothing is lost.
TEST(ActivityRecord, IdsTakenMeanwhileAreNumberedAgain) {
  TempDir dir;
  ActivityOptions options = record_options(dir);
  ActivityRecord record(options);
  record.record(join_at(record_now, "bob", "b0b", "first"));
  ASSERT_TRUE(record.wait_idle(10s));
  const std::int64_t first_id = record.query(admin_query())->events.at(0).id;
  {
    auto other = sqlite::Database::open(options.path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    auto insert = other->prepare("INSERT INTO events (id, time_ms, kind) VALUES (?, ?, 'login')");
    ASSERT_TRUE(insert);
    for (std::int64_t id = first_id + 1; id <= first_id + 50; ++id) {
      insert->bind(1, id);
      insert->bind(2, record_now);
      ASSERT_TRUE(insert->run());
      insert->reset();
    }
  }
  for (int i = 0; i < 10; ++i) {
    record.record(join_at(record_now + 1, "bob", "b0b", "after" + std::to_string(i)));
  }
  ASSERT_TRUE(record.wait_idle(10s));
  const ActivityHealth health = record.health();
  EXPECT_EQ(health.committed, 11u);
  EXPECT_EQ(health.write_failures, 0u);
  ActivityQuery joins = admin_query(100);
  joins.kinds = {EventKind::join};
  auto page = record.query(joins);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->events.size(), 11u);
  for (const StoredEvent& stored : page->events) EXPECT_TRUE(stored.committed);
  EXPECT_EQ(record.query(admin_query(100))->events.size(), 61u);
}

TEST(ActivityRecord, RetentionPrunesAtStart) {
  TempDir dir;
  {
    ActivityRecord record(record_options(dir));
    record.record(join_at(record_now - 91 * one_day_ms, "bob", "b0b", "old"));
    record.record(join_at(record_now - 89 * one_day_ms, "bob", "b0b", "recent"));
    ASSERT_TRUE(record.wait_idle(10s));
    // Written as they came: retention runs at start and then daily.
    EXPECT_EQ(record.query(admin_query())->events.size(), 2u);
  }
  ActivityOptions options = record_options(dir);
  options.retention_days = 90;
  ActivityRecord record(options);
  record.record(join_at(record_now, "bob", "b0b", "now"));
  ASSERT_TRUE(record.wait_idle(10s));
  EXPECT_EQ(join_ids(*record.query(admin_query())), (std::vector<std::string>{"now", "recent"}));
}

TEST(ActivityRecord, RetentionRunsAgainAfterItsInterval) {
  TempDir dir;
  auto clock = std::make_shared<std::atomic<std::int64_t>>(record_now);
  ActivityOptions options = record_options(dir);
  options.clock = [clock] { return clock->load(); };
  options.retention_days = 1;
  options.maintenance_interval = 50ms;
  ActivityRecord record(options);
  record.record(join_at(record_now, "bob", "b0b", "today"));
  ASSERT_TRUE(record.wait_idle(10s));
  clock->fetch_add(2 * one_day_ms);
  EXPECT_TRUE(eventually([&] { return record.query(admin_query())->events.empty(); }, 10s, 10ms));
}

// Past the size cap the oldest events go first, down to nine tenths of it.
TEST(ActivityRecord, TheSizeCapPrunesTheOldestFirst) {
  TempDir dir;
  ActivityOptions options = record_options(dir);
  options.max_bytes = 1 << 20;
  const std::string reason(400, 'r');
  ActivityRecord record(options);
  constexpr int count = 12000;  // about 5 MiB
  for (int i = 0; i < count; ++i) {
    Event event = join_at(record_now + i, "bob", "b0b", std::to_string(i));
    event.reason = reason;
    ASSERT_TRUE(eventually([&] { return record.health().queued <= 4000; }, 60s, 1ms));
    record.record(event);
  }
  ASSERT_TRUE(record.wait_idle(60s));
  auto db = sqlite::Database::open(options.path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  const std::int64_t pages = db->query_int("PRAGMA page_count").value_or(0);
  const std::int64_t page_size = db->query_int("PRAGMA page_size").value_or(0);
  // At most the cap plus what arrives between two looks at the size.
  EXPECT_LT(pages * page_size, (1 << 20) + (1 << 19));
  const std::int64_t kept = db->query_int("SELECT count(*) FROM events").value_or(0);
  EXPECT_GT(kept, 500);
  EXPECT_LT(kept, count);
  // What is kept is the newest, without a hole.
  EXPECT_EQ(db->query_int("SELECT max(time_ms) FROM events").value_or(0), record_now + count - 1);
  EXPECT_EQ(db->query_int("SELECT min(time_ms) FROM events").value_or(0),
            record_now + count - kept);
}

// Paging by cursor visits every event once, in order, whether it is in the
// file or still queued, with many events in the same millisecond.
TEST(ActivityRecord, PagesWalkTheListWithoutGapsOrRepeats) {
  TempDir dir;
  ActivityOptions options = record_options(dir);
  options.first_retry_pause = 20ms;
  ActivityRecord record(options);
  for (int i = 0; i < 300; ++i) {
    record.record(join_at(record_now + i / 7, "bob", "b0b", std::to_string(i)));
  }
  ASSERT_TRUE(record.wait_idle(10s));
  WriteLock held(options.path);  // the next ones stay queued
  for (int i = 300; i < 340; ++i) {
    record.record(join_at(record_now + i / 7, "bob", "b0b", std::to_string(i)));
  }
  std::vector<std::string> seen;
  std::optional<ActivityCursor> after;
  for (int page_number = 0; page_number < 100; ++page_number) {
    ActivityQuery query = admin_query(13);
    query.after = after;
    auto page = record.query(query);
    ASSERT_TRUE(page);
    for (const StoredEvent& stored : page->events) seen.push_back(stored.event.join_id);
    if (!page->next) break;
    after = page->next;
  }
  ASSERT_EQ(seen.size(), 340u);
  for (int i = 0; i < 340; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(339 - i));
}

// A user sees their own events and those of the accounts they may use, and a
// client address only on their own; compared with the same rules applied to
// every event one by one, for many queries.
TEST(ActivityRecord, UsersSeeTheirOwnAndTheirAccountsEvents) {
  TempDir dir;
  ActivityRecord record(record_options(dir));
  const std::vector<std::string> users = {"admin", "bob", "carol", ""};
  const std::vector<std::string> accounts = {"a1", "a2", "a3", ""};
  std::mt19937 random(7);
  std::vector<StoredEvent> every;
  for (int i = 0; i < 400; ++i) {
    Event event{.kind = static_cast<EventKind>(random() % event_kind_count),
                .time_ms = record_now + static_cast<std::int64_t>(random() % 50),
                .user = users[random() % users.size()],
                .account_uuid = accounts[random() % accounts.size()],
                .client_address = "198.51.100." + std::to_string(i % 250)};
    record.record(event);
  }
  ASSERT_TRUE(record.wait_idle(10s));
  every = record.query(admin_query(500))->events;
  ASSERT_EQ(every.size(), 400u);

  const std::vector<ActivityViewer> viewers = {
      {false, "bob", {"a1"}}, {false, "carol", {"a1", "a3"}}, {false, "dave", {}}};
  for (const ActivityViewer& viewer : viewers) {
    for (int q = 0; q < 40; ++q) {
      ActivityQuery query;
      query.viewer = viewer;
      query.limit = 1 + random() % 30;
      if (q % 3 == 1) query.user = users[random() % 3];
      if (q % 4 == 2) query.account_uuid = accounts[random() % 3];
      if (q % 5 == 3) query.kinds = {EventKind::join, EventKind::login};
      if (q % 2 == 1) query.after = ActivityCursor{record_now + 25, every[200].id};
      auto page = record.query(query);
      ASSERT_TRUE(page) << page.error().message;
      std::vector<StoredEvent> expected;
      for (const StoredEvent& stored : every) {
        if (activity::selects(query, stored)) expected.push_back(stored);
      }
      std::vector<std::int64_t> want;
      for (std::size_t i = 0; i < expected.size() && i < query.limit; ++i) {
        want.push_back(expected[i].id);
      }
      std::vector<std::int64_t> got;
      for (const StoredEvent& stored : page->events) {
        got.push_back(stored.id);
        const bool own = stored.event.user == viewer.username;
        EXPECT_TRUE(own || std::find(viewer.uuids.begin(), viewer.uuids.end(),
                                     stored.event.account_uuid) != viewer.uuids.end());
        EXPECT_EQ(stored.event.client_address.empty(), !own);
      }
      EXPECT_EQ(got, want) << viewer.username << " query " << q;
      EXPECT_EQ(page->next.has_value(), expected.size() > query.limit);
    }
  }
}

}  // namespace
}  // namespace varnhold::test
