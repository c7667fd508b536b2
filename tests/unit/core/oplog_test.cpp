/*
 * Checks the layout of operator log lines, their delivery from several threads, and the switch for
 * standard error. The sink, the clock and the switch are set through free functions and outlast a
 * test, so each test that changes them puts them back before it ends.
 */
#include "core/oplog.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnhold {
namespace {

TEST(OperatorLog, LineLayoutTable) {
  struct Case {
    const char* name;
    std::vector<oplog::Field> fields;
    std::string line;
  };
  const std::string stamp = "2023-11-14T22:13:20Z sign-in-failed";
  const Case cases[] = {
      {"no fields", {}, stamp},
      {"bare values", {{"id", "3"}, {"by", "admin"}}, stamp + " id=3 by=admin"},
      {"UTF-8 stays bare", {{"by", "J\xC3\xA9r\xC3\xB4me"}}, stamp + " by=J\xC3\xA9r\xC3\xB4me"},
      {"spaces are quoted",
       {{"reason", "nobody confirmed the code"}},
       stamp + R"( reason="nobody confirmed the code")"},
      {"empty is quoted", {{"player", ""}}, stamp + R"( player="")"},
      {"equals sign is quoted", {{"by", "a=b"}}, stamp + R"( by="a=b")"},
      {"quotes and backslashes escaped", {{"by", R"(a"b\c)"}}, stamp + R"( by="a\"b\\c")"},
      {"a line break cannot start a new line",
       {{"by", "x\ny\r\tz\x01\x7f"}},
       stamp + R"( by="x\ny\r\tz\x01\x7f")"},
      {"C1 and bidirectional controls are quoted and escaped",
       {{"by",
         "a\xC2\x9B"
         "31mb\xE2\x80\xAE"
         "txt"}},
       stamp + R"( by="a\u009b31mb\u202etxt")"},
      {"broken UTF-8 is quoted and escaped bytewise",
       {{"by", "a\xFF\xC3(b"}},
       stamp + R"( by="a\xff\xc3(b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oplog::format_line(1'700'000'000, "sign-in-failed", c.fields), c.line);
  }
}

TEST(OperatorLog, EventsGoToTheSinkWholeWithTheClocksTime) {
  std::mutex mutex;
  std::vector<std::string> lines;
  oplog::set_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  oplog::set_clock([] { return 1'700'000'000; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) oplog::event("user-added", {{"user", std::to_string(t)}});
    });
  }
  // Joining first makes it sound to read lines without the lock and to drop the sink, which refers
  // to this test's locals.
  for (auto& thread : threads) thread.join();
  oplog::set_sink({});
  oplog::set_clock({});

  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("2023-11-14T22:13:20Z user-added user=")) << line;
    // The first line break is also the last character, so each call delivered one whole line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// Off until the configuration turns it on: then events reach standard error.
TEST(OperatorLog, StandardErrorGetsEventsOnlyWhenOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    oplog::set_enabled(on);
    testing::internal::CaptureStderr();
    oplog::event("user-removed", {{"by", "admin"}, {"user", "carol"}});
    const std::string err = testing::internal::GetCapturedStderr();
    oplog::set_enabled(false);
    if (on) {
      // The clock is not fixed here, so only the text after the time is compared.
      EXPECT_NE(err.find(" user-removed by=admin user=carol\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace varnhold
