#include "core/oplog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "core/text.hpp"

namespace varnhold::oplog {

namespace {

struct Destination {
  std::mutex mutex;
  bool enabled = false;
  std::function<void(std::string_view)> sink;
  std::function<std::int64_t()> clock;
};

Destination& destination() {
  static Destination d;
  return d;
}

void append_value(std::string& out, std::string_view value) {
  if (text::is_log_bare(value)) {
    out += value;
  } else {
    out += text::log_quoted(value);
  }
}

}  // namespace

std::string utc_timestamp(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

namespace {

std::int64_t wall_clock() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

// One write(2) per line where possible, so lines of different threads and
// processes sharing the stream never interleave.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string format_line(std::int64_t unix_seconds, std::string_view event,
                        std::span<const Field> fields) {
  std::string line = utc_timestamp(unix_seconds);
  line += ' ';
  line += event;
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    append_value(line, field.value);
  }
  return text::cut_line(std::move(line));
}

void event(std::string_view word, std::initializer_list<Field> fields) {
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  if (!d.enabled && !d.sink) return;
  std::string line = format_line(d.clock ? d.clock() : wall_clock(), word,
                                 std::span<const Field>(fields.begin(), fields.size()));
  line += '\n';
  if (d.sink) {
    d.sink(line);
  } else {
    write_stderr(line);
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
