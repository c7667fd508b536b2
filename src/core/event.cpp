/*
 * Maps event kinds to names and back through one table, and passes each emitted event to the
 * sinks. The enum value is the table index, so both directions depend on the order of the
 * enumerators. An event without a time is stamped before the first sink runs, so all sinks see the
 * same time.
 */
#include "core/event.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "core/oplog_sink.hpp"

namespace varnhold {

namespace {

// In the order of EventKind.
constexpr std::array<std::string_view, event_kind_count> kind_names = {
    "sign-in-started",      "sign-in-added", "sign-in-failed", "sign-in-expired", "token-renewed",
    "token-renewal-failed", "join",          "user-added",     "user-changed",    "user-removed",
    "account-removed",      "login",         "login-failed",   "logout",
};
// Ties the count to the last enumerator; a missing name would still compile, as the array fills up
// with empty views.
static_assert(static_cast<std::size_t>(EventKind::logout) + 1 == event_kind_count);

}  // namespace

std::string_view event_kind_name(EventKind kind) {
  return kind_names[static_cast<std::size_t>(kind)];
}

std::optional<EventKind> event_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (kind_names[i] == name) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

std::int64_t unix_now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

EventSinks::EventSinks(Clock clock) : clock_(clock ? std::move(clock) : Clock(unix_now_ms)) {}

void EventSinks::add(Sink sink) {
  sinks_.push_back(std::move(sink));
}

void EventSinks::emit(Event event) const {
  if (event.time_ms == 0) event.time_ms = clock_();
  for (const Sink& sink : sinks_) sink(event);
}

std::shared_ptr<const EventSinks> operator_log_only() {
  // Built once, on the first call, then shared; the const pointee keeps callers from adding sinks.
  static const std::shared_ptr<const EventSinks> sinks = [] {
    auto made = std::make_shared<EventSinks>();
    made->add(oplog::sink());
    return made;
  }();
  return sinks;
}

}  // namespace varnhold
