// The table of add-account sign-ins: states, the cap, the 24-hour window and
// the operator-log line of each change.
#include "accounts/sign_ins.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/oplog.hpp"
#include "support/test_time.hpp"

namespace varnhold {
namespace {

using test::kNow;

// Operator-log lines written while it lives, stamped with the test's time.
class LogCapture {
 public:
  // The sink and the clock belong to the whole process, so only one capture can be in effect at a
  // time. The sink holds a bare this, so the object must stay where it is until the destructor
  // clears it.
  explicit LogCapture(std::shared_ptr<std::atomic<std::int64_t>> now) {
    oplog::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    oplog::set_clock([now] { return now->load(); });
  }
  // Without this, a line logged after the test would be written into a destroyed vector.
  ~LogCapture() {
    oplog::set_sink({});
    oplog::set_clock({});
  }
  // Empties the store as it reads, so each call returns only the lines written since the one
  // before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Member order matters: now is used to build the other two, and table is destroyed before log, so
// its last lines still find a living sink.
struct SignInsTest : ::testing::Test {
  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(kNow);
  LogCapture log{now};
  // The clock captures its own copy of the pointer and not the fixture, so moving now moves the
  // table's time and the log's stamps together.
  std::shared_ptr<SignIns> table = std::make_shared<SignIns>([n = now] { return n->load(); });

  std::vector<std::pair<std::uint64_t, SignInState>> states() {
    std::vector<std::pair<std::uint64_t, SignInState>> out;
    for (const SignInEntry& e : table->recent()) out.emplace_back(e.id, e.state);
    return out;
  }
};

TEST_F(SignInsTest, EachWayASignInEndsIsKeptAndLogged) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*end)(SignIns::Ticket&);
    SignInEntry entry;  // id and started_at filled in below
    std::string line;   // after the sign-in-started line; none when empty
  };
  // kNow as the log prints it, with the space that follows the stamp.
  const std::string t = "2023-11-14T22:13:20Z ";
  const Case cases[] = {
      {"added",
       [](SignIns::Ticket& s) {
         s.signing_in();
         s.added("Steve");
       },
       {.started_by = "admin", .state = SignInState::added, .player_name = "Steve"},
       "sign-in-added id={} by=admin player=Steve"},
      {"failed",
       [](SignIns::Ticket& s) {
         s.signing_in();
         s.failed("this account is banned from Xbox Live");
       },
       {.started_by = "admin",
        .state = SignInState::failed,
        .reason = "this account is banned from Xbox Live"},
       R"(sign-in-failed id={} by=admin reason="this account is banned from Xbox Live")"},
      {"expired",
       [](SignIns::Ticket& s) { s.expired("nobody confirmed the code within 15 minutes"); },
       {.started_by = "admin",
        .state = SignInState::expired,
        .reason = "nobody confirmed the code within 15 minutes"},
       R"(sign-in-expired id={} by=admin reason="nobody confirmed the code within 15 minutes")"},
      {"still waiting",
       [](SignIns::Ticket&) {},
       {.started_by = "admin", .state = SignInState::waiting},
       ""},
      {"confirmed, still signing in",
       [](SignIns::Ticket& s) { s.signing_in(); },
       {.started_by = "admin", .state = SignInState::signing_in},
       ""},
      {"only the first end counts",
       [](SignIns::Ticket& s) {
         s.added("Steve");
         // Arrives after the end, so it must change neither the state nor the player name, and
         // must log nothing.
         s.failed("late");
       },
       {.started_by = "admin", .state = SignInState::added, .player_name = "Steve"},
       "sign-in-added id={} by=admin player=Steve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table of its own for each case, so that recent() holds exactly one entry.
    auto own = std::make_shared<SignIns>([n = now] { return n->load(); });
    auto ticket = own->start("admin");
    ASSERT_TRUE(ticket);
    c.end(*ticket);
    SignInEntry expected = c.entry;
    expected.id = ticket->id();
    expected.started_at = kNow;
    ASSERT_EQ(own->recent().size(), 1u);
    EXPECT_EQ(own->recent()[0], expected);
    // Needs a {} in the line, as replace throws when find gives npos; this is why the empty line
    // is tested before the call. With id 7 the first line becomes "2023-11-14T22:13:20Z
    // sign-in-started id=7 by=admin" and a newline.
    auto replace_id = [&](std::string line) {
      line.replace(line.find("{}"), 2, std::to_string(ticket->id()));
      return t + line + "\n";
    };
    std::vector<std::string> lines{replace_id("sign-in-started id={} by=admin")};
    if (!c.line.empty()) lines.push_back(replace_id(c.line));
    // Also clears the log, so the count after the ticket is dropped covers the drop alone.
    EXPECT_EQ(log.take(), lines);
    // A ticket let go while in progress ends as failed; an ended one stays as it was.
    const bool in_progress =
        expected.state == SignInState::waiting || expected.state == SignInState::signing_in;
    ticket.reset();
    EXPECT_EQ(own->recent()[0].state, in_progress ? SignInState::failed : expected.state);
    EXPECT_EQ(log.take().size(), in_progress ? 1u : 0u);
  }
}

TEST_F(SignInsTest, AtMostFourInProgressThenOneMoreOnceOneEnds) {
  // Keeps the tickets alive; one that went out of scope would end as failed and free its place.
  std::vector<SignIns::Ticket> tickets;
  for (std::size_t i = 0; i < SignIns::max_in_progress; ++i) {
    auto ticket = table->start("admin");
    ASSERT_TRUE(ticket) << i;
    tickets.push_back(std::move(*ticket));
  }
  // A confirmed sign-in still counts as in progress, so the next start is refused.
  tickets[1].signing_in();
  EXPECT_FALSE(table->start("admin"));
  tickets[2].expired("nobody confirmed the code within 15 minutes");
  auto fifth = table->start("other");
  ASSERT_TRUE(fifth);
  // The cap is shared: admin holds three places and other the fourth.
  EXPECT_FALSE(table->start("admin"));
  fifth->added("Alex");
  EXPECT_TRUE(table->start("admin"));  // dropped at once: it ends as failed
  // Newest first.
  auto listed = states();
  // Four, the fifth and the dropped one; the two refused starts leave no entry.
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0].second, SignInState::failed);
  EXPECT_EQ(listed[1], std::make_pair(fifth->id(), SignInState::added));
  // Newest first, the dropped one is at 0, the fifth at 1, and tickets[3] down to tickets[0] at 2
  // to 5.
  EXPECT_EQ(listed[4], std::make_pair(tickets[1].id(), SignInState::signing_in));
}

TEST_F(SignInsTest, ListsTheLastDayOnlyAndKeepsABoundedNumber) {
  auto old = table->start("admin");
  ASSERT_TRUE(old);
  old->failed("x");
  auto waiting = table->start("admin");
  ASSERT_TRUE(waiting);
  // One second short of the window both are listed; at exactly kept_seconds they are gone.
  now->fetch_add(SignIns::kept_seconds - 1);
  EXPECT_EQ(table->recent().size(), 2u);
  now->fetch_add(1);
  // 24 hours on, both are out of the list; the one in progress still holds its place.
  EXPECT_TRUE(table->recent().empty());
  for (std::size_t i = 0; i < SignIns::max_in_progress - 1; ++i) {
    auto t = table->start("admin");
    ASSERT_TRUE(t);
    t->failed("x");
  }
  // Each one ends before the next starts, so the cap on sign-ins in progress is never reached.
  for (std::size_t i = 0; i < SignIns::max_kept + 10; ++i) table->start("admin")->failed("x");
  // Shows what is really stored, as the listing would otherwise hide old entries by age.
  now->fetch_sub(SignIns::kept_seconds);  // everything counts as recent again
  const auto listed = table->recent();
  EXPECT_EQ(listed.size(), SignIns::max_kept + 1);  // the finished ones, and the one waiting
  // Still kept although it is older than all the finished ones listed; the bound drops finished
  // entries only.
  EXPECT_EQ(listed.back().id, waiting->id());
}

}  // namespace
}  // namespace varnhold
