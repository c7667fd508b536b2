/*
 * Translates server events into operator-log lines: write_event picks the event word and fields by
 * kind and passes them to event, and sink wraps it as a callable.
 */
#include "core/oplog_sink.hpp"

#include <string>

#include "core/oplog.hpp"

namespace varnhold::oplog {

// Which Event members are read depends on the kind. The switch has no default, so a compiler's
// switch warnings can point out a kind that isn't handled here.
void write_event(const Event& e) {
  const std::string id = std::to_string(e.sign_in_id);
  switch (e.kind) {
    case EventKind::sign_in_started:
      event("sign-in-started", {{"id", id}, {"by", e.user}});
      return;
    case EventKind::sign_in_added:
      event("sign-in-added", {{"id", id}, {"by", e.user}, {"player", e.account_name}});
      return;
    case EventKind::sign_in_failed:
      event("sign-in-failed", {{"id", id}, {"by", e.user}, {"reason", e.reason}});
      return;
    case EventKind::sign_in_expired:
      event("sign-in-expired", {{"id", id}, {"by", e.user}, {"reason", e.reason}});
      return;
    case EventKind::token_renewal_failed:
      event("token-refresh-failed",
            {{"account", e.account_name}, {"uuid", e.account_uuid}, {"reason", e.reason}});
      return;
    case EventKind::join: {
      // A join without a duration is logged as "0ms", so the field is present on every
      // tunnel-result line.
      std::string duration = std::to_string(e.duration_ms.value_or(0)) + "ms";
      // The session_server field appears only when there is a reason, instead of being written
      // with an empty value.
      if (e.reason.empty()) {
        event("tunnel-result", {{"user", e.user},
                                {"account", e.account_name},
                                {"result", e.outcome},
                                {"duration", std::move(duration)}});
      } else {
        event("tunnel-result", {{"user", e.user},
                                {"account", e.account_name},
                                {"result", e.outcome},
                                {"duration", std::move(duration)},
                                {"session_server", e.reason}});
      }
      return;
    }
    // Both kinds carry the same fields and differ in the event word alone; "by" is who made the
    // change, "user" whom it concerns.
    case EventKind::user_added:
    case EventKind::user_changed:
      event(e.kind == EventKind::user_added ? "user-added" : "user-changed",
            {{"by", e.user},
             {"user", e.subject_user},
             {"admin", e.admin ? "true" : "false"},
             {"accounts", std::to_string(e.account_count)},
             {"new_key", e.new_key ? "yes" : "no"}});
      return;
    case EventKind::user_removed:
      event("user-removed", {{"by", e.user}, {"user", e.subject_user}});
      return;
    // Not operator-log events: the log stays as it was without the record.
    case EventKind::token_renewed:
    case EventKind::account_removed:
    case EventKind::login:
    case EventKind::login_failed:
    case EventKind::logout:
      return;
  }
}

// The lambda captures nothing, so the returned sink can be copied and kept for any length of time.
EventSinks::Sink sink() {
  return [](const Event& e) { write_event(e); };
}

}  // namespace varnhold::oplog
