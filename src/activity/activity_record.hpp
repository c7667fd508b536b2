#pragma once
// The activity record: every event of the group, kept in a SQLite database
// (activity.sqlite3 in the working directory) and read back through the API.
//
// `record` never waits: it stamps the event with an id and puts it on a
// bounded queue (dropping and counting it when the queue is full). One writer
// thread takes the queue in small batches, one transaction each, in WAL mode
// with synchronous=NORMAL: a committed batch survives the process being
// killed; a power loss may take the last batches. Until its batch has
// committed an event stays in memory, and queries see it there.
//
// The writer opens the file itself, off the start-up path: it creates it with
// mode 0600 before SQLite opens it (SQLite gives -wal and -shm the same
// mode), moves a damaged file aside with its -wal and -shm, migrates the
// schema, and prunes events older than the retention and the oldest events
// beyond the size cap, at start and then daily. A disk that is full, or a
// file that cannot be written, costs events, never a join: failures are
// counted (`health`), batches are retried with a growing pause, and the
// server goes on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/sqlite.hpp"
#include "core/error.hpp"
#include "core/event.hpp"

namespace varnhold {

struct ActivityOptions {
  std::filesystem::path path = "activity.sqlite3";
  std::int64_t retention_days = 90;
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
  // Events waiting for the disk, at most; beyond it new events are dropped.
  std::size_t queue_capacity = 8192;
  // Events per transaction, at most.
  std::size_t batch_max = 256;
  // Unix milliseconds, for retention (the wall clock when empty).
  std::function<std::int64_t()> clock;
  // How often retention runs after the first time, at start.
  std::chrono::milliseconds maintenance_interval = std::chrono::hours(24);
  // The first pause after a failed write; it doubles up to max_retry_pause.
  std::chrono::milliseconds first_retry_pause = std::chrono::milliseconds(250);
  std::chrono::milliseconds max_retry_pause = std::chrono::seconds(30);
  // For tests: SQLite's page limit, so that the "disk" fills at this size.
  std::optional<std::int64_t> max_page_count;
};

// An event as the record holds it.
struct StoredEvent {
  std::int64_t id = 0;
  Event event;
  bool committed = true;  // false while its batch has not committed
};

// Who reads: an administrator reads everything; a user the events of their
// own key and of the accounts they may use, with client addresses only on
// their own events.
struct ActivityViewer {
  bool admin = false;
  std::string username;
  std::vector<std::string> uuids;  // canonical
};

// A position in the list (newest first): the next page starts after it.
struct ActivityCursor {
  std::int64_t time_ms = 0;
  std::int64_t id = 0;
  bool operator==(const ActivityCursor&) const = default;
};

struct ActivityQuery {
  std::vector<EventKind> kinds;  // any of these; all when empty
  std::optional<std::string> user;
  std::optional<std::string> account_uuid;  // canonical
  std::optional<std::int64_t> since_ms;     // inclusive
  std::optional<std::int64_t> until_ms;     // exclusive
  std::optional<std::string> join_id;
  std::optional<ActivityCursor> after;
  std::size_t limit = 50;
  ActivityViewer viewer;
};

struct ActivityPage {
  std::vector<StoredEvent> events;  // newest first
  std::optional<ActivityCursor> next;
};

struct ActivityHealth {
  std::uint64_t committed = 0;       // events written since the start
  std::uint64_t dropped = 0;         // events refused because the queue was full
  std::uint64_t write_failures = 0;  // failed attempts to open the file or write a batch
  std::uint64_t lost = 0;            // queued events that could not be written
  std::size_t queued = 0;
  bool writable = true;    // no failure since the last write that went through
  std::string last_error;  // SQLite's words for the last failure
};

class ActivityRecord {
 public:
  // Starts the writer thread, which opens the file. Never fails: a file that
  // cannot be opened shows in `health`, and the writer tries again.
  explicit ActivityRecord(ActivityOptions options);
  // Writes what is queued (giving up on a failing file), then stops.
  ~ActivityRecord();
  ActivityRecord(const ActivityRecord&) = delete;
  ActivityRecord& operator=(const ActivityRecord&) = delete;

  // Queues the event; never blocks on the disk.
  void record(const Event& event);

  // One page, newest first, from the file and from the events still queued.
  // Blocking (reads the file): run it on the blocking pool.
  Result<ActivityPage> query(const ActivityQuery& query);

  ActivityHealth health() const;

  // For tests: waits until every event queued so far has been written or
  // given up on, or `timeout` has passed; true when nothing is queued.
  bool wait_idle(std::chrono::milliseconds timeout);

  const ActivityOptions& options() const { return options_; }

 private:
  using Pending = std::shared_ptr<const StoredEvent>;

  void run_writer();
  Result<void> open_for_writing();
  Result<void> write_batch(const std::vector<Pending>& batch);
  void maintain(bool size_only);
  Result<sqlite::Database> take_reader();
  void give_back_reader(sqlite::Database db);
  std::int64_t now_ms() const;

  const ActivityOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: work or stop
  std::condition_variable drained_;  // wait_idle: a batch finished
  std::deque<Pending> pending_;      // oldest first; the writer pops what it wrote
  std::int64_t next_id_ = 1;
  bool ready_ = false;              // the file has been opened (readers may open it too)
  bool first_open_done_ = false;    // the writer's first attempt to open it ended
  std::condition_variable opened_;  // queries: that first attempt ended
  bool stopping_ = false;
  bool failing_ = false;
  ActivityHealth health_;

  std::mutex readers_mutex_;
  std::vector<sqlite::Database> idle_readers_;

  // The writer's own; touched by its thread only.
  sqlite::Database db_;
  std::optional<sqlite::Statement> insert_;
  std::uint64_t since_size_check_ = 0;

  std::thread writer_;
};

}  // namespace varnhold
