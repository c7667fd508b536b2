#include "activity/activity_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "activity/query.hpp"
#include "activity/record_file.hpp"
#include "core/oplog.hpp"
#include "core/text.hpp"

namespace varnhold {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest text kept in one field: outside words (a session server's reply, a
// service's error) must not grow the file without bound.
constexpr std::size_t max_field_bytes = 1024;
// Rows deleted per transaction when pruning: each transaction, and the
// write-ahead log it grows, stays short.
constexpr std::int64_t prune_chunk = 2000;
// How long a query waits for the writer's first opening of the file.
constexpr auto first_open_wait = std::chrono::seconds(10);
// Events written between two looks at the file's size.
constexpr std::uint64_t size_check_every = 1000;

// The event as the record keeps it: a user change in words, long text cut.
Event stored_form(const Event& event) {
  Event e = event;
  if (e.kind == EventKind::user_added || e.kind == EventKind::user_changed) {
    e.outcome = fmt::format("admin={} accounts={} new_key={}", e.admin ? "true" : "false",
                            e.account_count, e.new_key ? "yes" : "no");
  }
  for (std::string* field :
       {&e.user, &e.account_uuid, &e.account_name, &e.client_address, &e.subject_user, &e.server_id,
        &e.server_address, &e.outcome, &e.reason, &e.join_id, &e.request}) {
    text::cut_utf8(*field, max_field_bytes);
  }
  return e;
}

constexpr const char* insert_sql =
    "INSERT INTO events (id, time_ms, kind, user, account_uuid, account_name, client_address, "
    "subject_user, server_id, server_address, outcome, reason, duration_ms, join_id, sign_in_id, "
    "request) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void bind_event(sqlite::Statement& insert, const StoredEvent& stored) {
  const Event& e = stored.event;
  insert.bind(1, stored.id);
  insert.bind(2, e.time_ms);
  insert.bind(3, event_kind_name(e.kind));
  insert.bind_text_or_null(4, e.user);
  insert.bind_text_or_null(5, e.account_uuid);
  insert.bind_text_or_null(6, e.account_name);
  insert.bind_text_or_null(7, e.client_address);
  insert.bind_text_or_null(8, e.subject_user);
  insert.bind_text_or_null(9, e.server_id);
  insert.bind_text_or_null(10, e.server_address);
  insert.bind_text_or_null(11, e.outcome);
  insert.bind_text_or_null(12, e.reason);
  insert.bind(13, e.duration_ms);
  insert.bind_text_or_null(14, e.join_id);
  if (e.sign_in_id != 0) {
    insert.bind(15, static_cast<std::int64_t>(e.sign_in_id));
  } else {
    insert.bind_null(15);
  }
  insert.bind_text_or_null(16, e.request);
}

std::int64_t wall_clock_ms() {
  return unix_now_ms();
}

}  // namespace

ActivityRecord::ActivityRecord(ActivityOptions options) : options_(std::move(options)) {
  // Ids only need to be unique and to grow; starting from the clock keeps
  // them above those of earlier runs without reading the file first (a run
  // would have to write over a thousand events a millisecond to catch up
  // with a later one). A clash is handled when a batch is written.
  next_id_ = now_ms() * 1024;
  writer_ = std::thread([this] { run_writer(); });
}

ActivityRecord::~ActivityRecord() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

std::int64_t ActivityRecord::now_ms() const {
  return options_.clock ? options_.clock() : wall_clock_ms();
}

void ActivityRecord::record(const Event& event) {
  auto stored = std::make_shared<StoredEvent>();
  stored->event = stored_form(event);
  stored->committed = false;
  if (stored->event.time_ms == 0) stored->event.time_ms = now_ms();
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= options_.queue_capacity) {
      ++health_.dropped;
      return;
    }
    stored->id = next_id_++;
    pending_.push_back(std::move(stored));
  }
  wake_.notify_one();
}

ActivityHealth ActivityRecord::health() const {
  std::lock_guard lock(mutex_);
  ActivityHealth copy = health_;
  copy.queued = pending_.size();
  return copy;
}

bool ActivityRecord::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, timeout, [&] { return pending_.empty(); });
}

Result<void> ActivityRecord::open_for_writing() {
  auto opened = activity::open_record_file(options_.path, now_ms(), options_.max_page_count);
  if (!opened) return std::unexpected(opened.error());
  if (opened->moved_to) {
    oplog::event("activity-recreated",
                 {{"moved_to", opened->moved_to->filename().string()}, {"reason", opened->damage}});
  }
  auto insert = opened->db.prepare(insert_sql);
  if (!insert) return std::unexpected(insert.error());
  auto last = opened->db.query_int("SELECT coalesce(max(id), 0) FROM events");
  if (!last) return std::unexpected(last.error());
  db_ = std::move(opened->db);
  insert_ = std::move(*insert);
  std::lock_guard lock(mutex_);
  next_id_ = std::max(next_id_, *last + 1);
  ready_ = true;
  // writable is left alone: only a committed batch shows the file takes writes.
  return {};
}

Result<void> ActivityRecord::write_batch(const std::vector<Pending>& batch) {
  if (!db_) {
    if (auto opened = open_for_writing(); !opened) return opened;
  }
  if (auto begun = db_.exec("BEGIN IMMEDIATE"); !begun) return begun;
  for (const Pending& stored : batch) {
    bind_event(*insert_, *stored);
    auto inserted = insert_->run();
    insert_->reset();
    if (!inserted) {
      (void)db_.exec("ROLLBACK");
      return inserted;
    }
  }
  if (auto committed = db_.exec("COMMIT"); !committed) {
    (void)db_.exec("ROLLBACK");
    return committed;
  }
  return {};
}

void ActivityRecord::run_writer() {
  auto opened = open_for_writing();
  {
    std::lock_guard lock(mutex_);
    first_open_done_ = true;
    if (!opened) {
      // Counted like a failed write; the first batch tries again.
      ++health_.write_failures;
      health_.last_error = opened.error().message;
      health_.writable = false;
    }
  }
  opened_.notify_all();
  if (opened) maintain(false);
  SteadyClock::time_point next_maintenance = SteadyClock::now() + options_.maintenance_interval;
  SteadyClock::time_point retry_at = SteadyClock::now();
  std::chrono::milliseconds pause = options_.first_retry_pause;
  // Halved after each failure, so a nearly full disk still takes what fits.
  std::size_t batch_size = options_.batch_max;

  for (;;) {
    std::vector<Pending> batch;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      const SteadyClock::time_point until =
          failing_ ? std::min(retry_at, next_maintenance) : next_maintenance;
      wake_.wait_until(lock, until, [&] {
        const auto now = SteadyClock::now();
        return stopping_ || (!pending_.empty() && now >= retry_at) || now >= next_maintenance;
      });
      stopping = stopping_;
      if (stopping && pending_.empty()) break;
      if (!pending_.empty() && (stopping || SteadyClock::now() >= retry_at)) {
        const std::size_t n = std::min(pending_.size(), batch_size);
        batch.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }

    if (!batch.empty()) {
      auto written = write_batch(batch);
      bool first_failure = false;
      std::unique_lock lock(mutex_);
      if (written) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        health_.committed += batch.size();
        health_.writable = true;
        failing_ = false;
        pause = options_.first_retry_pause;
        batch_size = options_.batch_max;
        since_size_check_ += batch.size();
      } else if (written.error().code ==
                 std::error_code(SQLITE_CONSTRAINT_PRIMARYKEY, sqlite::category())) {
        // Ids that a file from elsewhere holds already: number the batch
        // again above the file's largest id and write it at once.
        auto last = db_ ? db_.query_int("SELECT coalesce(max(id), 0) FROM events")
                        : Result<std::int64_t>(0);
        next_id_ = std::max(next_id_, (last ? *last : 0) + 1);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          auto renumbered = std::make_shared<StoredEvent>(*pending_[i]);
          renumbered->id = next_id_++;
          pending_[i] = std::move(renumbered);
        }
      } else {
        ++health_.write_failures;
        health_.last_error = written.error().message;
        health_.writable = false;
        first_failure = !failing_;
        failing_ = true;
        batch_size = std::max<std::size_t>(1, batch.size() / 2);
        retry_at = SteadyClock::now() + pause;
        pause = std::min(pause * 2, options_.max_retry_pause);
        if (stopping) {
          // Nobody will try again: what is queued is lost, and counted.
          health_.lost += pending_.size();
          pending_.clear();
        }
      }
      lock.unlock();
      drained_.notify_all();
      // Once per run of failures, outside the lock: events keep queuing meanwhile.
      if (first_failure) {
        oplog::event("activity-write-failed", {{"reason", written.error().message}});
      }
    }

    if (SteadyClock::now() >= next_maintenance) {
      maintain(false);
      next_maintenance = SteadyClock::now() + options_.maintenance_interval;
    } else if (since_size_check_ >= size_check_every) {
      maintain(true);
    }
  }
  drained_.notify_all();
}

void ActivityRecord::maintain(bool size_only) {
  since_size_check_ = 0;
  if (!db_) return;
  // One chunk of a DELETE whose last parameter is the chunk size; the rows deleted.
  auto prune = [this](const char* sql, std::optional<std::int64_t> value) -> Result<std::int64_t> {
    auto statement = db_.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int at = 1;
    if (value) statement->bind(at++, *value);
    statement->bind(at, prune_chunk);
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    return db_.changes();
  };
  auto note_failure = [this](const Error& error) {
    std::lock_guard lock(mutex_);
    ++health_.write_failures;
    health_.last_error = error.message;
  };
  bool pruned = false;

  if (!size_only) {
    const std::int64_t cutoff = now_ms() - options_.retention_days * 86'400'000;
    for (;;) {
      auto deleted = prune(
          "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time_ms < ? "
          "ORDER BY time_ms LIMIT ?)",
          cutoff);
      if (!deleted) {
        note_failure(deleted.error());
        return;
      }
      if (*deleted == 0) break;
      pruned = true;
    }
  }

  auto page_size = db_.query_int("PRAGMA page_size");
  if (!page_size) return note_failure(page_size.error());
  const auto in_use = [&]() -> std::optional<std::uint64_t> {
    auto pages = db_.query_int("PRAGMA page_count");
    auto free = db_.query_int("PRAGMA freelist_count");
    if (!pages || !free) return std::nullopt;
    return static_cast<std::uint64_t>((*pages - *free) * *page_size);
  };
  auto used = in_use();
  if (used && *used > options_.max_bytes) {
    // Down to nine tenths, so the next few batches do not start it again.
    const std::uint64_t target = options_.max_bytes / 10 * 9;
    while (used && *used > target) {
      auto deleted = prune(
          "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY time_ms, id LIMIT ?)",
          std::nullopt);
      if (!deleted) return note_failure(deleted.error());
      if (*deleted == 0) break;
      pruned = true;
      used = in_use();
    }
  }
  if (pruned) {
    // Gives the freed pages back to the file system (auto_vacuum is incremental).
    if (auto vacuumed = db_.exec("PRAGMA incremental_vacuum"); !vacuumed) {
      note_failure(vacuumed.error());
    }
  }
}

Result<sqlite::Database> ActivityRecord::take_reader() {
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      sqlite::Database db = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return db;
    }
  }
  return activity::open_record_reader(options_.path);
}

void ActivityRecord::give_back_reader(sqlite::Database db) {
  std::lock_guard lock(readers_mutex_);
  // As many as have been used at once, up to a few; the rest are closed.
  if (idle_readers_.size() < 8) idle_readers_.push_back(std::move(db));
}

Result<ActivityPage> ActivityRecord::query(const ActivityQuery& query) {
  // The queue first: an event that commits meanwhile is then in the file, or
  // in both (and shown once), never in neither.
  std::vector<StoredEvent> queued;
  bool ready = false;
  {
    std::unique_lock lock(mutex_);
    // Just after start the writer is still opening (checking, perhaps moving
    // aside, migrating) the file: a query waits for that rather than show an
    // empty record. A file that cannot be opened leaves the queue alone.
    opened_.wait_for(lock, first_open_wait, [&] { return first_open_done_; });
    ready = ready_;
    for (const Pending& stored : pending_) {
      if (activity::selects(query, *stored)) queued.push_back(*stored);
    }
  }
  std::vector<StoredEvent> from_file;
  if (ready) {
    auto reader = take_reader();
    if (!reader) return std::unexpected(reader.error());
    auto read = activity::read_events(*reader, query);
    if (!read) return std::unexpected(read.error());  // the connection is dropped
    give_back_reader(std::move(*reader));
    from_file = std::move(*read);
  }
  return activity::make_page(query, std::move(from_file), std::move(queued));
}

}  // namespace varnhold
