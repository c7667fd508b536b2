// The one event model: names of kinds, sinks stamped and called in order,
// and the operator log's lines for the events it reports (none for the rest).
#include "core/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/oplog.hpp"
#include "core/oplog_sink.hpp"

namespace varnhold {
namespace {

// Walking the numbers relies on the kinds running from 0 to `event_kind_count` - 1 without gaps.
// Two kinds sharing a name would fail here, since a name can lead back to only one of them.
TEST(EventKinds, NamesRoundTrip) {
  for (std::size_t i = 0; i < event_kind_count; ++i) {
    const auto kind = static_cast<EventKind>(i);
    EXPECT_EQ(event_kind_from_name(event_kind_name(kind)), kind);
  }
  // Literal names are needed as well, because a renamed kind would still pass the round trip
  // above. `tunnel-result` is the operator log's word for a join event, not the name of a kind.
  EXPECT_EQ(event_kind_name(EventKind::join), "join");
  EXPECT_EQ(event_kind_name(EventKind::token_renewal_failed), "token-renewal-failed");
  EXPECT_FALSE(event_kind_from_name("tunnel-result"));
  EXPECT_FALSE(event_kind_from_name(""));
}

TEST(EventSinks, StampsAnUnstampedEventAndCallsEverySinkInOrder) {
  // The injected clock makes the stamp predictable: the first event has no time and gets 1234,
  // while the second keeps its own 99. The letters in `calls` show that both sinks see one event,
  // in the order they were added, before the next event is sent.
  EventSinks sinks([] { return std::int64_t{1234}; });
  std::vector<std::string> calls;
  sinks.add([&](const Event& e) { calls.push_back("a" + std::to_string(e.time_ms)); });
  sinks.add([&](const Event& e) { calls.push_back("b" + std::to_string(e.time_ms)); });
  sinks.emit(Event{.kind = EventKind::login, .user = "bob"});
  sinks.emit(Event{.kind = EventKind::login, .time_ms = 99, .user = "bob"});
  EXPECT_EQ(calls, (std::vector<std::string>{"a1234", "b1234", "a99", "b99"}));
}

// The operator log through the sink, stamped with a fixed time.
class OplogSinkTest : public ::testing::Test {
 protected:
  // The sink and the clock are set for the whole log, not for one object, and the sink captures
  // `this`. The destructor must therefore reset both, or later log lines would be appended to a
  // destroyed vector.
  OplogSinkTest() {
    oplog::set_sink([this](std::string_view line) { lines.emplace_back(line); });
    oplog::set_clock([] { return std::int64_t{1'700'000'000}; });
  }
  ~OplogSinkTest() override {
    oplog::set_sink({});
    oplog::set_clock({});
  }
  std::vector<std::string> lines;
};

TEST_F(OplogSinkTest, EachReportedEventHasItsLine) {
  // This is the fixture's clock value of 1,700,000,000 seconds, written as UTC.
  const std::string stamp = "2023-11-14T22:13:20Z ";
  struct Row {
    Event event;
    std::string line;
  };
  // Values are quoted only where needed: `no Xbox` has a space and gets quotation marks, `late`
  // does not. Some rows fill in fields that their line must leave out, such as the client address
  // and join id of a failed renewal. A join writes `session_server` only when it has a reason.
  const std::vector<Row> rows = {
      {{.kind = EventKind::sign_in_started, .user = "admin", .sign_in_id = 3},
       "sign-in-started id=3 by=admin"},
      {{.kind = EventKind::sign_in_added,
        .user = "admin",
        .account_uuid = "0123456789abcdef0123456789abcdef",
        .account_name = "Steve",
        .sign_in_id = 3},
       "sign-in-added id=3 by=admin player=Steve"},
      {{.kind = EventKind::sign_in_failed, .user = "admin", .reason = "no Xbox", .sign_in_id = 4},
       "sign-in-failed id=4 by=admin reason=\"no Xbox\""},
      {{.kind = EventKind::sign_in_expired, .user = "admin", .reason = "late", .sign_in_id = 5},
       "sign-in-expired id=5 by=admin reason=late"},
      {{.kind = EventKind::token_renewal_failed,
        .user = "bob",
        .account_uuid = "b0b",
        .account_name = "Steve",
        .client_address = "192.0.2.7",
        .reason = "gone",
        .join_id = "J1",
        .request = "join"},
       "token-refresh-failed account=Steve uuid=b0b reason=gone"},
      {{.kind = EventKind::join,
        .user = "bot",
        .account_name = "Steve",
        .client_address = "192.0.2.7",
        .server_id = "abc",
        .outcome = "VARNHOLD/1 OK",
        .duration_ms = 412,
        .join_id = "J2"},
       "tunnel-result user=bot account=Steve result=\"VARNHOLD/1 OK\" duration=412ms"},
      {{.kind = EventKind::join,
        .user = "bot",
        .account_name = "Steve",
        .outcome = "VARNHOLD/1 ERROR status",
        .reason = "HTTP/1.1 403 Forbidden",
        .duration_ms = 388},
       "tunnel-result user=bot account=Steve result=\"VARNHOLD/1 ERROR status\" duration=388ms "
       "session_server=\"HTTP/1.1 403 Forbidden\""},
      {{.kind = EventKind::user_added,
        .user = "admin",
        .subject_user = "carol",
        .account_count = 1,
        .new_key = true},
       "user-added by=admin user=carol admin=false accounts=1 new_key=yes"},
      {{.kind = EventKind::user_changed,
        .user = "admin",
        .subject_user = "carol",
        .admin = true,
        .account_count = 2},
       "user-changed by=admin user=carol admin=true accounts=2 new_key=no"},
      {{.kind = EventKind::user_removed, .user = "admin", .subject_user = "carol"},
       "user-removed by=admin user=carol"},
  };
  for (const Row& row : rows) {
    // Lines gather across rows, so they are cleared for the count of one below to hold for this
    // event alone.
    lines.clear();
    oplog::set_enabled(true);
    oplog::write_event(row.event);
    // The log is switched off before the checks because a failed ASSERT leaves the test at once
    // and would otherwise leave it on.
    oplog::set_enabled(false);
    ASSERT_EQ(lines.size(), 1u) << row.line;
    EXPECT_EQ(lines[0], stamp + row.line + "\n");
  }
}

// Events the log never reported stay out of it, so it reads as it always did.
TEST_F(OplogSinkTest, NewKindsWriteNoLine) {
  for (EventKind kind : {EventKind::token_renewed, EventKind::account_removed, EventKind::login,
                         EventKind::login_failed, EventKind::logout}) {
    oplog::sink()(Event{.kind = kind, .user = "bob"});
  }
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace varnhold
