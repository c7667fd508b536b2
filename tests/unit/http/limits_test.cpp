// The listener's caps: connections over all and per address group (an IPv6
// client by its /64; loopback peers too; only a trusted proxy not counted per
// address), and the budget
// of requests still arriving, with the shares of one connection and one address.

#include "http/limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace varnhold::http {
namespace {

using boost::asio::ip::make_address;

ListenerLimits::Caps connection_caps(std::size_t total, std::size_t per_address) {
  ListenerLimits::Caps caps;
  caps.max_connections = total;
  caps.max_per_address = per_address;
  return caps;
}

ListenerLimits::Caps budget_caps(std::size_t budget, std::size_t per_connection,
                                 std::size_t per_address) {
  ListenerLimits::Caps caps;
  caps.max_connections = 100;
  caps.max_per_address = 100;
  caps.budget = budget;
  caps.connection_share = per_connection;
  caps.address_share = per_address;
  return caps;
}

TEST(ListenerLimits, ConnectionsOverAllAndPerAddress) {
  ListenerLimits::Caps caps = connection_caps(7, 2);
  caps.trusted_proxy = make_address("127.0.0.1");
  auto limits = ListenerLimits::create(caps);
  std::vector<std::optional<ListenerLimits::Slot>> held;
  held.push_back(limits->admit(make_address("192.0.2.1")));
  ASSERT_TRUE(held.back());
  held.push_back(limits->admit(make_address("::ffff:192.0.2.1")));
  ASSERT_TRUE(held.back());  // the same peer
  EXPECT_FALSE(limits->admit(make_address("192.0.2.1")));
  held.push_back(limits->admit(make_address("192.0.2.2")));
  ASSERT_TRUE(held.back());
  // Another local client is a client like any other...
  for (int i = 0; i < 2; ++i) {
    held.push_back(limits->admit(make_address("127.0.0.2")));
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(limits->admit(make_address("127.0.0.2")));
  // ...and the trusted proxy is capped only by the total.
  held.push_back(limits->admit(make_address("127.0.0.1")));
  ASSERT_TRUE(held.back());
  held.push_back(limits->admit(make_address("::ffff:127.0.0.1")));
  ASSERT_TRUE(held.back());
  EXPECT_EQ(limits->open_connections(), 7u);
  EXPECT_FALSE(limits->admit(make_address("127.0.0.1")));
  EXPECT_FALSE(limits->admit(make_address("192.0.2.3")));
  held.front().reset();
  EXPECT_EQ(limits->open_connections(), 6u);
  EXPECT_TRUE(limits->admit(make_address("192.0.2.1")));  // given back at once
  EXPECT_EQ(limits->open_connections(), 6u);
}

TEST(ListenerLimits, PeakConnectionsAndWhenABurstHasPassed) {
  auto limits = ListenerLimits::create(connection_caps(1000, 1000));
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

TEST(ListenerLimits, AddressGroups) {
  struct Case {
    const char* peer;
    const char* group;  // empty: not counted per address
  };
  for (const Case& c : {
           Case{"192.0.2.1", "192.0.2.1"},
           Case{"::ffff:192.0.2.1", "192.0.2.1"},
           Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
           Case{"2001:db8:1:2::1", "2001:db8:1:2::"},
           Case{"2001:db8:1:3::1", "2001:db8:1:3::"},
           Case{"::2", "::"},
           // Local clients are clients like any other.
           Case{"127.0.0.1", "127.0.0.1"},
           Case{"127.8.9.10", "127.8.9.10"},
           Case{"::1", "::"},
           Case{"::ffff:127.0.0.1", "127.0.0.1"},
           // Only the trusted proxy (10.0.0.9 here) is not counted per address.
           Case{"10.0.0.9", ""},
           Case{"::ffff:10.0.0.9", ""},
           Case{"10.0.0.8", "10.0.0.8"},
       }) {
    auto group = address_group(make_address(c.peer), make_address("10.0.0.9"));
    if (*c.group == '\0') {
      EXPECT_FALSE(group) << c.peer;
    } else {
      ASSERT_TRUE(group) << c.peer;
      EXPECT_EQ(*group, make_address(c.group)) << c.peer;
    }
  }
}

TEST(ListenerLimits, IPv6ClientsAreCountedByTheirSlash64) {
  auto limits = ListenerLimits::create(connection_caps(100, 2));
  std::vector<std::optional<ListenerLimits::Slot>> held;
  held.push_back(limits->admit(make_address("2001:db8::1")));
  held.push_back(limits->admit(make_address("2001:db8::2")));
  ASSERT_TRUE(held[0] && held[1]);
  // Another address of the same /64 is the same client.
  EXPECT_FALSE(limits->admit(make_address("2001:db8::3")));
  EXPECT_FALSE(limits->admit(make_address("2001:db8::ffff:ffff:ffff:ffff")));
  // The neighbouring /64 is not.
  held.push_back(limits->admit(make_address("2001:db8:0:1::1")));
  EXPECT_TRUE(held.back());
  held[0].reset();
  EXPECT_TRUE(limits->admit(make_address("2001:db8::4")));
}

TEST(ListenerLimits, BudgetIsSharedOverAllAndCappedPerConnectionAndAddress) {
  auto limits = ListenerLimits::create(budget_caps(110, 30, 50));
  auto a1 = limits->admit(make_address("192.0.2.1"));
  auto a2 = limits->admit(make_address("::ffff:192.0.2.1"));
  auto b = limits->admit(make_address("2001:db8::1"));
  auto b_neighbour = limits->admit(make_address("2001:db8::2"));
  auto c = limits->admit(make_address("198.51.100.7"));
  auto proxy1 = limits->admit(make_address("127.0.0.1"));
  auto proxy2 = limits->admit(make_address("::1"));
  ASSERT_TRUE(a1 && a2 && b && b_neighbour && c && proxy1 && proxy2);

  ListenerLimits::Reservation first = a1->reservation();
  EXPECT_TRUE(first.grow(20));
  ListenerLimits::Reservation second = a1->reservation();
  EXPECT_TRUE(second.grow(10));
  EXPECT_FALSE(second.grow(1));  // the connection's share is full
  EXPECT_EQ(a1->reserved_bytes(), 30u);
  EXPECT_EQ(second.bytes(), 10u);

  ListenerLimits::Reservation same_address = a2->reservation();
  EXPECT_TRUE(same_address.grow(20));
  EXPECT_FALSE(same_address.grow(1));  // the address's share is full
  EXPECT_EQ(limits->reserved_bytes(), 50u);

  ListenerLimits::Reservation v6 = b->reservation();
  EXPECT_TRUE(v6.grow(30));
  ListenerLimits::Reservation v6_neighbour = b_neighbour->reservation();
  EXPECT_TRUE(v6_neighbour.grow(20));
  EXPECT_FALSE(v6_neighbour.grow(1));  // one /64, one share
  EXPECT_EQ(limits->reserved_bytes(), 100u);

  // Over all: the budget is spent; loopback peers still meet that cap.
  ListenerLimits::Reservation proxied = proxy1->reservation();
  EXPECT_TRUE(proxied.grow(10));
  EXPECT_EQ(limits->reserved_bytes(), 110u);
  EXPECT_FALSE(proxied.grow(1));
  ListenerLimits::Reservation other = c->reservation();
  EXPECT_FALSE(other.grow(1));

  v6.release();
  first.release();
  EXPECT_EQ(limits->reserved_bytes(), 60u);
  EXPECT_TRUE(other.grow(30));
  EXPECT_TRUE(proxied.grow(20));
  ListenerLimits::Reservation proxied_too = proxy2->reservation();
  EXPECT_FALSE(proxied_too.grow(1));  // the budget again, not an address share

  // Moving hands the bytes over; the moved-from reservation gives nothing back.
  ListenerLimits::Reservation moved = std::move(second);
  EXPECT_EQ(moved.bytes(), 10u);
  EXPECT_EQ(limits->reserved_bytes(), 110u);
  moved = std::move(other);  // the 10 go back, the 30 are kept
  EXPECT_EQ(limits->reserved_bytes(), 100u);
  // A connection that closed while its reservations live gives them back after.
  a2.reset();
  EXPECT_EQ(limits->reserved_bytes(), 100u);
  same_address.release();
  proxied.release();
  moved.release();
  v6_neighbour.release();
  EXPECT_EQ(limits->reserved_bytes(), 0u);
  EXPECT_EQ(a1->reserved_bytes(), 0u);
}

// Behind the trusted proxy the request is the right-most X-Forwarded-For
// entry's, the one the proxy wrote; anything else keeps the TCP peer.
TEST(ListenerLimits, TheClientBehindTheTrustedProxy) {
  ListenerLimits::Caps caps = connection_caps(10, 10);
  caps.trusted_proxy = make_address("10.0.0.9");
  auto limits = ListenerLimits::create(caps);
  auto untrusting = ListenerLimits::create(connection_caps(10, 10));
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* client;
  };
  for (const Case& c : {
           Case{"10.0.0.9", "192.0.2.7", "192.0.2.7"},
           Case{"::ffff:10.0.0.9", "192.0.2.7", "192.0.2.7"},
           Case{"10.0.0.9", "203.0.113.1, 192.0.2.7", "192.0.2.7"},  // a forged left entry
           Case{"10.0.0.9", "203.0.113.1,\t2001:db8::5 ", "2001:db8::5"},
           Case{"10.0.0.9", "", "10.0.0.9"}, Case{"10.0.0.9", "unknown", "10.0.0.9"},
           Case{"10.0.0.9", "192.0.2.7:4711", "10.0.0.9"},
           Case{"10.0.0.9", "192.0.2.7,", "10.0.0.9"},
           Case{"192.0.2.1", "192.0.2.7", "192.0.2.1"},  // only the proxy is believed
       }) {
    EXPECT_EQ(limits->request_client(make_address(c.peer), c.forwarded_for), make_address(c.client))
        << c.peer << " " << c.forwarded_for;
    EXPECT_EQ(untrusting->request_client(make_address(c.peer), c.forwarded_for),
              make_address(c.peer));
  }
}

// Each client behind the proxy holds its own address share of the budget,
// however many of the proxy's connections carry its requests.
TEST(ListenerLimits, ClientsBehindTheProxyHoldTheirOwnShares) {
  ListenerLimits::Caps caps = budget_caps(1000, 100, 50);
  caps.trusted_proxy = make_address("10.0.0.9");
  auto limits = ListenerLimits::create(caps);
  auto proxy1 = limits->admit(make_address("10.0.0.9"));
  auto proxy2 = limits->admit(make_address("10.0.0.9"));
  auto direct = limits->admit(make_address("192.0.2.7"));
  ASSERT_TRUE(proxy1 && proxy2 && direct);

  ListenerLimits::Reservation alice = proxy1->reservation();
  EXPECT_TRUE(alice.grow(10));  // held before the head named the client
  ASSERT_TRUE(alice.charge_to_client(make_address("192.0.2.7")));
  EXPECT_TRUE(alice.grow(30));
  ListenerLimits::Reservation alice_again = proxy2->reservation();
  ASSERT_TRUE(alice_again.charge_to_client(make_address("192.0.2.7")));
  EXPECT_FALSE(alice_again.grow(11));  // 40 of 50 held through the other connection
  ListenerLimits::Reservation alice_direct = direct->reservation();
  EXPECT_TRUE(alice_direct.grow(10));  // the same address, directly: one share
  EXPECT_FALSE(alice_direct.grow(1));

  ListenerLimits::Reservation bob = proxy2->reservation();
  ASSERT_TRUE(bob.charge_to_client(make_address("198.51.100.3")));
  EXPECT_TRUE(bob.grow(50));
  // A request the proxy sent for nobody in particular is charged to no address.
  ListenerLimits::Reservation own = proxy1->reservation();
  ASSERT_TRUE(own.charge_to_client(make_address("10.0.0.9")));
  EXPECT_TRUE(own.grow(60));
  EXPECT_EQ(limits->reserved_bytes(), 160u);

  // A move that would overfill the client's share is refused and changes nothing.
  ListenerLimits::Reservation late = proxy2->reservation();
  EXPECT_TRUE(late.grow(5));
  EXPECT_FALSE(late.charge_to_client(make_address("198.51.100.3")));
  EXPECT_EQ(late.bytes(), 5u);

  for (ListenerLimits::Reservation* r : {&alice, &alice_again, &alice_direct, &bob, &own, &late}) {
    r->release();
  }
  EXPECT_EQ(limits->reserved_bytes(), 0u);
  // Given back to the right groups: each client has its whole share again.
  ListenerLimits::Reservation fresh = proxy1->reservation();
  ASSERT_TRUE(fresh.charge_to_client(make_address("198.51.100.3")));
  EXPECT_TRUE(fresh.grow(50));
  fresh.release();

  // Requests without a body, each naming another client, leave nothing behind.
  EXPECT_EQ(limits->address_groups(), 1u);  // the direct peer's connection
  for (int i = 0; i < 1000; ++i) {
    ListenerLimits::Reservation bodiless = proxy2->reservation();
    ASSERT_TRUE(bodiless.charge_to_client(
        boost::asio::ip::make_address_v4(0xC6336400u + static_cast<unsigned>(i))));
  }
  EXPECT_EQ(limits->address_groups(), 1u);
}

}  // namespace
}  // namespace varnhold::http
