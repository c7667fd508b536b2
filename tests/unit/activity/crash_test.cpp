// SIGKILL during a burst of events, fifty times over one file: each time the
// file opens, passes PRAGMA integrity_check and holds every event whose
// batch had committed before the kill (the burst program reports commits
// only after they returned).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "activity/sqlite.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One past the last number reported committed; 0 when none was.
long long last_committed(const std::string& out) {
  long long last = 0;
  std::size_t at = 0;
  while ((at = out.find("committed ", at)) != std::string::npos) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;  // a line cut off by the kill
    last = std::stoll(out.substr(at + 10, end - at - 10));
    at = end;
  }
  return last;
}

TEST(ActivityCrash, KilledFiftyTimesMidBurstKeepsEveryCommittedEvent) {
  TempDir dir;
  const fs::path path = dir / "activity.sqlite3";
  std::mt19937 random(20240301);
  long long total = 0;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const long long first = static_cast<long long>(run) * 1'000'000 + 1;
    Process burst(VARNHOLD_ACTIVITY_BURST, {path.string(), std::to_string(first)}, dir.path());
    ASSERT_TRUE(burst.wait_for_stdout_line("committed", 20s)) << burst.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    ASSERT_EQ(::kill(burst.pid(), SIGKILL), 0);
    ASSERT_EQ(burst.wait_exit(10s), -SIGKILL);
    EXPECT_EQ(burst.out().find("dropped"), std::string::npos) << burst.out();
    const long long committed_to = last_committed(burst.out());
    ASSERT_GT(committed_to, first);

    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error().message;
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().message;
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    auto count =
        db->prepare("SELECT count(*) FROM events WHERE sign_in_id >= ? AND sign_in_id < ?");
    ASSERT_TRUE(count);
    count->bind(1, static_cast<std::int64_t>(first));
    count->bind(2, static_cast<std::int64_t>(committed_to));
    ASSERT_TRUE(count->step().value_or(false));
    EXPECT_EQ(count->column_int64(0), committed_to - first);
    total += committed_to - first;
    // And the earlier runs' events are all still there.
    EXPECT_GE(db->query_int("SELECT count(*) FROM events").value_or(0), total);
  }
}

}  // namespace
}  // namespace varnhold::test
