// The record's file: created owner-only whatever the umask (and SQLite's
// -wal and -shm with it), WAL mode, incremental auto-vacuum, the schema
// version; a damaged file moved aside with its -wal and -shm; a file from a
// newer server left alone.
#include "activity/record_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "activity/activity_record.hpp"
#include "activity/schema.hpp"
#include "activity/sqlite.hpp"
#include "core/oplog.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::int64_t file_int(const fs::path& path, const char* sql) {
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return -1;
  auto value = db->query_int(sql);
  EXPECT_TRUE(value) << value.error().message;
  return value ? *value : -1;
}

// The operator log's lines, kept while the object lives.
class FileTestLog {
 public:
  FileTestLog() {
    oplog::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~FileTestLog() { oplog::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

Event file_test_event(std::string join_id) {
  return Event{.kind = EventKind::join, .user = "bob", .join_id = std::move(join_id)};
}

TEST(RecordFile, CreatedOwnerOnlyInWalModeWithTheSchema) {
  TempDir dir;
  const fs::path path = dir / "activity.sqlite3";
  const mode_t old_mask = ::umask(0);  // nothing narrows the mode but the server itself
  {
    ActivityRecord record(ActivityOptions{.path = path});
    record.record(file_test_event("a"));
    ASSERT_TRUE(record.wait_idle(10s));
    // While the writer's connection is open, the -wal and -shm exist.
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(file_mode(dir / "activity.sqlite3-wal"), 0600u);
    EXPECT_EQ(file_mode(dir / "activity.sqlite3-shm"), 0600u);
  }
  ::umask(old_mask);
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");
  EXPECT_EQ(db->query_int("PRAGMA auto_vacuum").value_or(-1), 2);  // incremental
  EXPECT_EQ(db->query_int("PRAGMA user_version").value_or(-1), activity::schema_version);
  EXPECT_EQ(db->query_int("SELECT count(*) FROM events").value_or(-1), 1);
}

// A file left at version 0 (created, never migrated) is brought up to date.
TEST(RecordFile, AnEmptyFileIsMigrated) {
  TempDir dir;
  const fs::path path = dir / "activity.sqlite3";
  dir.write("activity.sqlite3", "");
  auto opened = activity::open_record_file(path, 1'700'000'000'000);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->moved_to);
  EXPECT_EQ(opened->db.query_int("PRAGMA user_version").value_or(-1), activity::schema_version);
  // Opening it again changes nothing and finds it sound.
  opened = {};
  auto again = activity::open_record_file(path, 1'700'000'000'000);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->moved_to);
}

// A file of the first version, with its rows, is brought up to date at start
// and keeps them; the indexes of the later versions are there.
TEST(RecordFile, AFileOfTheFirstVersionIsMigratedWithItsRows) {
  TempDir dir;
  const fs::path path = dir / "activity.sqlite3";
  {
    dir.write("activity.sqlite3", "");
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(activity::migrate(*db, 1));
    ASSERT_EQ(db->query_int("PRAGMA user_version").value_or(-1), 1);
    ASSERT_TRUE(
        db->exec("INSERT INTO events (id, time_ms, kind, user, join_id) "
                 "VALUES (7, unixepoch('now') * 1000, 'join', 'bob', 'old')"));
    ASSERT_EQ(db->query_int("SELECT count(*) FROM sqlite_schema WHERE name = "
                            "'events_by_user_kind'")
                  .value_or(-1),
              0);
  }
  {
    ActivityRecord record(ActivityOptions{.path = path});
    record.record(file_test_event("new"));
    ASSERT_TRUE(record.wait_idle(10s));
  }
  EXPECT_EQ(file_int(path, "PRAGMA user_version"), activity::schema_version);
  EXPECT_EQ(file_int(path, "SELECT count(*) FROM events WHERE join_id IN ('old', 'new')"), 2);
  EXPECT_EQ(file_int(path,
                     "SELECT count(*) FROM sqlite_schema WHERE name IN "
                     "('events_by_user_kind', 'events_by_account_kind')"),
            2);
}

void expect_moved_aside(const TempDir& dir, const std::string& garbage) {
  const fs::path path = dir / "activity.sqlite3";
  FileTestLog log;
  {
    ActivityRecord record(
        ActivityOptions{.path = path, .clock = [] { return std::int64_t{1'700'000'000'000}; }});
    record.record(file_test_event("after"));
    ASSERT_TRUE(record.wait_idle(10s));
    EXPECT_TRUE(record.health().writable);
  }
  const std::string aside = "activity.sqlite3.corrupt-20231114T221320Z";
  EXPECT_EQ(dir.read(aside), garbage);
  EXPECT_EQ(dir.read(aside + "-wal"), "old wal");
  // SQLite rebuilds the -shm (an index of the -wal) as it opens the file.
  EXPECT_TRUE(fs::exists(dir / (aside + "-shm")));
  EXPECT_FALSE(fs::exists(dir / "activity.sqlite3.opening-wal"));
  EXPECT_FALSE(fs::exists(dir / "activity.sqlite3.opening-shm"));
  EXPECT_EQ(file_int(path, "SELECT count(*) FROM events WHERE join_id = 'after'"), 1);
  EXPECT_EQ(file_int(path, "SELECT count(*) FROM events"), 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" activity-recreated moved_to=" + aside + " reason="), std::string::npos)
      << lines[0];
}

TEST(RecordFile, GarbageIsMovedAsideWithItsWalAndShm) {
  TempDir dir;
  std::string garbage;
  for (int i = 0; i < 500; ++i) garbage += "this is no database. ";
  dir.write("activity.sqlite3", garbage);
  dir.write("activity.sqlite3-wal", "old wal");
  dir.write("activity.sqlite3-shm", "old shm");
  expect_moved_aside(dir, garbage);
}

// A sound header over damaged pages: found by the check at start.
TEST(RecordFile, DamagedPagesAreMovedAside) {
  TempDir dir;
  const fs::path path = dir / "activity.sqlite3";
  {
    ActivityRecord record(ActivityOptions{.path = path});
    for (int i = 0; i < 3000; ++i) record.record(file_test_event("j" + std::to_string(i)));
    ASSERT_TRUE(record.wait_idle(20s));
  }
  {
    // Everything in the main file, then no -wal or -shm left.
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = DELETE"));
  }
  std::string bytes = dir.read("activity.sqlite3");
  ASSERT_GT(bytes.size(), 16384u);
  // Page 3 onward: table and index pages, never the header page.
  for (std::size_t i = 8192; i < 12288; ++i) bytes[i] = static_cast<char>(0xA5);
  dir.write("activity.sqlite3", bytes);
  dir.write("activity.sqlite3-wal", "old wal");
  dir.write("activity.sqlite3-shm", "old shm");
  expect_moved_aside(dir, bytes);
}

TEST(RecordFile, AFileOfANewerVersionIsLeftAlone) {
  TempDir dir;
  const fs::path path = dir / "activity.sqlite3";
  {
    auto opened = activity::open_record_file(path, 0);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->db.exec("PRAGMA user_version = 99"));
  }
  FileTestLog log;
  {
    ActivityRecord record(ActivityOptions{.path = path, .first_retry_pause = 10ms});
    record.record(file_test_event("x"));
    // Nothing can be written; the event waits, and goes with the record.
    EXPECT_FALSE(record.wait_idle(300ms));
    const ActivityHealth health = record.health();
    EXPECT_FALSE(health.writable);
    EXPECT_GE(health.write_failures, 1u);
    EXPECT_NE(health.last_error.find("newer than this server's " +
                                     std::to_string(activity::schema_version)),
              std::string::npos)
        << health.last_error;
  }
  EXPECT_EQ(file_int(path, "PRAGMA user_version"), 99);
  EXPECT_EQ(file_int(path, "SELECT count(*) FROM events"), 0);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnhold::test
