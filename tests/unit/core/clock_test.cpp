/*
 * Checks the expiry sum on fixed inputs, then compares both ways of reading the current time with
 * the system clock.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/time_source.hpp"

namespace varnhold {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Clock, ExpiryAfterSaturatesAndCountsBefore1970AsZero) {
  // The last two rows straddle the limit: the first sums exactly to kMax, the second is one past
  // it and must stay at kMax instead of wrapping to 0.
  struct Case {
    std::int64_t now;
    std::uint64_t seconds;
    std::uint64_t expected;
  } cases[] = {
      {1'700'000'000, 3600, 1'700'003'600},
      {0, 0, 0},
      {-5, 10, 10},
      {std::numeric_limits<std::int64_t>::min(), 1, 1},
      {1, kMax, kMax},
      {1'700'000'000, kMax - 1'700'000'000, kMax},
      {1'700'000'000, kMax - 1'699'999'999, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expiry_after(c.now, c.seconds), c.expected) << c.now << " + " << c.seconds;
  }
}

TEST(Clock, UnixNowAndTheSystemSourceReadTheWallClock) {
  // Read first, so later readings are not below it while the clock runs forward; two seconds allow
  // for crossing a second boundary.
  const auto wall =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(wall, unix_now());
  EXPECT_LE(unix_now() - wall, 2);
  const std::int64_t from_source = system_time_source().unix_now();
  EXPECT_LE(from_source - wall, 2);
  EXPECT_GE(from_source, wall);
}

}  // namespace
}  // namespace varnhold
