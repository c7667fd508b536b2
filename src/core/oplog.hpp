#pragma once
// The operator log: one line per event on standard error, written only after
// start-up and only when config.toml asks for it, so that the start-up output
// and the fixed console lines stay as they are.
//
//   2025-03-01T12:00:00Z sign-in-failed id=3 reason="could not reach login.live.com: ..."
//
// A line is the UTC time, a fixed event word, then `name=value` fields in the
// order given. A value is written bare when it is non-empty, well-formed UTF-8
// and holds no space, quotation mark, backslash, equals sign or control
// character; otherwise it is quoted, with `"` and `\` escaped, control
// characters as \n, \t or \xNN, stray bytes of broken UTF-8 as \xNN and C1 and
// bidirectional controls as \uNNNN (escape::log_quoted), so one event is always
// one line and reads on a terminal as it was written.
//
// Callers pass only what an operator may read: names, ids, results and
// readable reasons; never a token, key, device or user code, cookie or any
// content of the account cache.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace varnhold::oplog {

struct Field {
  std::string_view name;
  std::string value;
};

// The line without its line break.
std::string format_line(std::int64_t unix_seconds, std::string_view event,
                        std::span<const Field> fields);

// Writes one event line, whole, to the sink (standard error unless replaced),
// when the log is on or a test sink is set. Safe to call from any thread.
void event(std::string_view word, std::initializer_list<Field> fields);

// Turns the log on or off (off until asked for: `operator_log = true`).
void set_enabled(bool enabled);

// Test hooks: where lines go (each call gets one line, line break included;
// an empty function restores standard error) and the clock that stamps them
// (empty: the wall clock).
void set_sink(std::function<void(std::string_view)> sink);
void set_clock(std::function<std::int64_t()> clock);

}  // namespace varnhold::oplog
