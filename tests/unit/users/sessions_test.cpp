/*
 * Checks how long a login lasts, which sessions give way to new ones and how they are ended early.
 * Expiry and the size limits take effect on insertion, while lookup returns whatever is stored.
 * Two tests hand the table a clock they move by hand, so a day passes without waiting.
 */
#include "users/sessions.hpp"

#include <gtest/gtest.h>

namespace varnhold {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(SessionTable, LifetimeIsFixedAndExpiredEntriesArePurgedByTheNextLogin) {
  auto t = SteadyClock::time_point{} + 1000s;
  // The lambda holds t by reference, so changing t moves the table's clock.
  SessionTable table([&t] { return t; });
  table.purge_and_insert("one", "alice");
  auto session = table.find("one");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->username, "alice");
  EXPECT_EQ(session->expires_at, t + 86400s);

  t += 86399s;
  EXPECT_LT(table.now(), table.find("one")->expires_at);
  // At exactly 86400 s the session counts as expired. find does not hide it, so a caller has to
  // compare expires_at with now.
  t += 1s;
  EXPECT_GE(table.now(), table.find("one")->expires_at);  // expired, still stored
  table.purge_and_insert("two", "bob");
  EXPECT_FALSE(table.find("one"));
  EXPECT_TRUE(table.find("two"));
  EXPECT_EQ(table.size(), 1u);
}

// Logins cannot grow the table without end: a user's oldest session makes
// room, and the oldest of all when the table is full.
TEST(SessionTable, OldestSessionsMakeRoom) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  SessionTable table([now] { return *now; });
  auto tick = [&] { *now += std::chrono::seconds(1); };
  // Two more than the limit, so alice-0 and alice-1 are pushed out. The tick after each login
  // gives the sessions different ages, which settles which is oldest.
  for (std::size_t i = 0; i < max_sessions_per_user + 2; ++i) {
    table.purge_and_insert("alice-" + std::to_string(i), "alice");
    tick();
  }
  EXPECT_EQ(table.size(), max_sessions_per_user);
  EXPECT_FALSE(table.find("alice-0"));
  EXPECT_FALSE(table.find("alice-1"));
  EXPECT_TRUE(table.find("alice-2"));
  EXPECT_TRUE(table.find("alice-" + std::to_string(max_sessions_per_user + 1)));

  // Each filler has its own user, so the per-user limit does not interfere and the table reaches
  // exactly max_sessions.
  for (std::size_t i = table.size(); i < max_sessions; ++i) {
    table.purge_and_insert("user" + std::to_string(i), "user" + std::to_string(i));
    tick();
  }
  EXPECT_EQ(table.size(), max_sessions);
  table.purge_and_insert("late", "late");
  EXPECT_EQ(table.size(), max_sessions);
  EXPECT_FALSE(table.find("alice-2"));  // the oldest of all
  EXPECT_TRUE(table.find("alice-3"));
  EXPECT_TRUE(table.find("late"));
}

TEST(SessionTable, RemoveAndRevoke) {
  SessionTable table;
  table.purge_and_insert("a1", "alice");
  table.purge_and_insert("a2", "alice");
  table.purge_and_insert("b1", "bob");
  table.remove("a1");
  table.remove("missing");
  EXPECT_FALSE(table.find("a1"));
  EXPECT_TRUE(table.find("a2"));
  table.revoke_sessions("alice");
  EXPECT_FALSE(table.find("a2"));
  EXPECT_TRUE(table.find("b1"));
}

}  // namespace
}  // namespace varnhold
