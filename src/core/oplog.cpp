/*
 * Builds operator-log lines and hands them to a sink or standard error. The switch, sink and clock
 * sit in one shared object behind a mutex, which the setters and event both take, so a change
 * applies between lines and never in the middle of one.
 */
#include "core/oplog.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "core/escape.hpp"
#include "core/files.hpp"
#include "core/time.hpp"

namespace varnhold::oplog {

namespace {

struct Destination {
  std::mutex mutex;
  bool enabled = false;
  std::function<void(std::string_view)> sink;
  std::function<std::int64_t()> clock;
};

// A function-local static is built on first use, so logging works even from another file's static
// initialiser.
Destination& destination() {
  static Destination d;
  return d;
}

void append_value(std::string& out, std::string_view value) {
  if (escape::is_log_bare(value)) {
    out += value;
  } else {
    out += escape::log_quoted(value);
  }
}

std::int64_t wall_clock() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

// Only field values are quoted when needed; the event word and field names go in as they are, so
// callers must pass plain words.
std::string format_line(std::int64_t unix_seconds, std::string_view event,
                        std::span<const Field> fields) {
  std::string line = rfc3339_utc(unix_seconds);
  line += ' ';
  line += event;
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    append_value(line, field.value);
  }
  return escape::cut_line(std::move(line));
}

void event(std::string_view word, std::initializer_list<Field> fields) {
  Destination& d = destination();
  // Held while the clock and sink run, so neither may call back into this log: the mutex is not
  // recursive.
  std::lock_guard lock(d.mutex);
  // A sink receives lines even while the log is off.
  if (!d.enabled && !d.sink) return;
  std::string line = format_line(d.clock ? d.clock() : wall_clock(), word,
                                 std::span<const Field>(fields.begin(), fields.size()));
  // Added after format_line has cut the line, so the break is never cut away.
  line += '\n';
  if (d.sink) {
    d.sink(line);
  } else {
    // One write(2) per line where possible, so lines of different threads and
    // processes sharing the stream never interleave. A failed write has
    // nowhere left to be reported.
    (void)write_all(STDERR_FILENO, line);
  }
}

void set_enabled(bool enabled) {
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  d.enabled = enabled;
}

void set_sink(std::function<void(std::string_view)> sink) {
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  d.sink = std::move(sink);
}

void set_clock(std::function<std::int64_t()> clock) {
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  d.clock = std::move(clock);
}

}  // namespace varnhold::oplog
