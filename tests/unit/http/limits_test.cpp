// The listener's caps: connections over all and per address (loopback peers
// not counted per address), and the shared budget of buffered bodies.

#include "http/limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace varnhold::http {
namespace {

using boost::asio::ip::make_address;

TEST(ListenerLimits, ConnectionsOverAllAndPerAddress) {
  auto limits = ListenerLimits::create(5, 2, 0);
  std::vector<std::optional<ListenerLimits::Slot>> held;
  held.push_back(limits->admit(make_address("192.0.2.1")));
  ASSERT_TRUE(held.back());
  held.push_back(limits->admit(make_address("::ffff:192.0.2.1")));
  ASSERT_TRUE(held.back());  // the same peer
  EXPECT_FALSE(limits->admit(make_address("192.0.2.1")));
  held.push_back(limits->admit(make_address("192.0.2.2")));
  ASSERT_TRUE(held.back());
  // Loopback (a reverse proxy) is capped only by the total.
  held.push_back(limits->admit(make_address("127.0.0.1")));
  ASSERT_TRUE(held.back());
  held.push_back(limits->admit(make_address("::ffff:127.0.0.1")));
  ASSERT_TRUE(held.back());
  EXPECT_EQ(limits->open_connections(), 5u);
  EXPECT_FALSE(limits->admit(make_address("127.0.0.1")));
  EXPECT_FALSE(limits->admit(make_address("192.0.2.3")));
  held.front().reset();
  EXPECT_EQ(limits->open_connections(), 4u);
  EXPECT_TRUE(limits->admit(make_address("192.0.2.1")));  // given back at once
  EXPECT_EQ(limits->open_connections(), 4u);
}

TEST(ListenerLimits, PeakConnectionsAndWhenABurstHasPassed) {
  auto limits = ListenerLimits::create(1000, 1000, 0);
  std::vector<std::optional<ListenerLimits::Slot>> held;
  for (int i = 0; i < 100; ++i) held.push_back(limits->admit(make_address("127.0.0.1")));
  held.resize(10);
  EXPECT_EQ(limits->take_peak_connections(), 100u);
  EXPECT_EQ(limits->take_peak_connections(), 10u);  // restarts from those open

  struct Case {
    std::size_t peak, open;
    bool passed;
  };
  for (const Case& c : {Case{0, 0, false}, Case{64, 0, true}, Case{63, 0, false},
                        Case{100, 36, true}, Case{100, 37, false}, Case{200, 100, true},
                        Case{200, 101, false}, Case{10000, 9000, false}}) {
    EXPECT_EQ(burst_has_passed(c.peak, c.open), c.passed) << c.peak << " " << c.open;
  }
}

TEST(ListenerLimits, BodyBudget) {
  auto limits = ListenerLimits::create(1, 1, 100);
  auto a = limits->reserve_body(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(limits->reserve_body(41));
  auto b = limits->reserve_body(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(limits->body_bytes(), 100u);
  std::optional<ListenerLimits::Reservation> moved = std::move(a);
  moved.reset();
  EXPECT_EQ(limits->body_bytes(), 40u);
  *b = std::move(*limits->reserve_body(10));  // the old share goes back
  EXPECT_EQ(limits->body_bytes(), 10u);
  b.reset();
  EXPECT_EQ(limits->body_bytes(), 0u);
}

}  // namespace
}  // namespace varnhold::http
