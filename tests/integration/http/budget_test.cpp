// The budget of requests still arriving is taken by the bytes that arrived:
// lengths declared and streams left open take nothing from other clients, and
// one connection holds no more than its share.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/h2_connection.hpp"
#include "raw_h2.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"

namespace varnhold::test {
namespace {

namespace asio = boost::asio;
using http::bhttp::status;
using namespace std::chrono_literals;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Answers with the size of the body it was given.
http::Handler size_handler() {
  return [](http::Request& request) -> asio::awaitable<http::Response> {
    co_return http::text_response(status::ok, std::to_string(request.message.body().size()));
  };
}

void expect_other_client_served(const TestServer& server) {
  H1Client other(server.port());
  auto answer = other.request(ClientRequest("POST", "/login", std::string(1000, 'x')));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "1000");
}

// An HTTP/1.1 head that arrives and never ends holds memory too: it is charged
// by the bytes that arrived, and a connection over its share is answered 503
// and closed; a finished head gives its charge back.
TEST(Budget, UnfinishedHeadsAreCharged) {
  http::ServerOptions options;
  options.body_limit = 8 * KiB;  // below the share, so that it is not raised to it
  options.body_budget_per_connection = 24 * KiB;
  TestServer server(size_handler(), options);

  H1Client within(server.port());
  ASSERT_TRUE(
      within.write_raw("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(12 * KiB, 'a')));
  EXPECT_TRUE(eventually([&] { return server.limits().reserved_bytes() >= 12 * KiB; }))
      << server.limits().reserved_bytes();
  EXPECT_LE(server.limits().reserved_bytes(), options.body_budget_per_connection);

  H1Client over(server.port());
  ASSERT_TRUE(over.write_raw("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(40 * KiB, 'a')));
  auto refused = over.read_response();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503u);
  EXPECT_TRUE(over.wait_closed(5s));

  // The first head ends: its charge goes back, and it is answered.
  ASSERT_TRUE(within.write_raw("\r\n\r\n"));
  auto answered = within.read_response();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->status, 200u);
  EXPECT_TRUE(eventually([&] { return server.limits().reserved_bytes() == 0; }));
  expect_other_client_served(server);
}

TEST(Budget, DeclaredLengthsTakeNothing) {
  http::ServerOptions options;
  options.body_budget = 3 * MiB;
  TestServer server(size_handler(), options);
  std::vector<std::unique_ptr<H1Client>> promisers;
  for (int i = 0; i < 32; ++i) {
    auto client = std::make_unique<H1Client>(server.port());
    ASSERT_TRUE(client->write_raw("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                  std::to_string(2 * MiB) + "\r\nExpect: 100-continue\r\n\r\n"));
    // The server invites the body once it has read the header: past that
    // point a declared length used to take its share of the budget.
    auto invited = client->read_response();
    ASSERT_TRUE(invited) << i << ": " << invited.error().message;
    ASSERT_EQ(invited->status, 100u) << i;
    promisers.push_back(std::move(client));
  }
  EXPECT_EQ(server.limits().reserved_bytes(), 0u);
  expect_other_client_served(server);
}

TEST(Budget, StreamsOfUnknownLengthTakeWhatArrived) {
  struct Case {
    const char* name;
    std::size_t connection_share;  // 0: the default
    std::size_t chunk;
    bool over_share;
  };
  for (const Case& c : {Case{"within the connection's share", 0, KiB, false},
                        Case{"over the connection's share", 48 * KiB, 2 * KiB, true}}) {
    SCOPED_TRACE(c.name);
    http::ServerOptions options;
    if (c.connection_share != 0) {
      options.body_limit = 32 * KiB;  // below the share, so that it is not raised to it
      options.body_budget_per_connection = c.connection_share;
    }
    TestServer server(size_handler(), options);
    RawH2 client(server.port());
    const std::string chunk(c.chunk, 'd');
    const int streams = 32;
    for (int i = 0; i < streams; ++i) {
      const std::int32_t id = 1 + 2 * i;
      const std::string block = client.encode(
          {{":method", "POST"}, {":scheme", "http"}, {":path", "/upload"}, {":authority", "t"}});
      ASSERT_TRUE(client.send(frame::headers, frame::end_headers, id, block));
      ASSERT_TRUE(client.send(frame::data, 0, id, chunk));  // and never the end
    }
    ASSERT_TRUE(client.ping());
    bool goaway = false;
    int resets = 0;
    auto watch = [&](const Frame& f) {
      goaway = goaway || f.type == frame::goaway;
      if (f.type == frame::rst_stream) ++resets;
    };
    ASSERT_TRUE(client.read_until(
        [](const Frame& f) { return f.type == frame::ping && (f.flags & frame::ack) != 0; }, 5s,
        watch));
    const std::size_t held = server.limits().reserved_bytes();
    if (c.over_share) {
      EXPECT_LE(held, c.connection_share);
      // A stream that did not fit was refused when it opened, or answered 503
      // with the connection ended when its data did not fit.
      EXPECT_TRUE(
          goaway || resets > 0 ||
          client.read_until(
              [](const Frame& f) { return f.type == frame::goaway || f.type == frame::rst_stream; },
              5s));
    } else {
      // The bytes sent, the decoded header lists and each open stream's fixed
      // cost, nothing for what may follow.
      EXPECT_GE(held, streams * (c.chunk + http::h2_stream_floor_bytes));
      EXPECT_LT(held, streams * (c.chunk + http::h2_stream_floor_bytes + KiB));
      EXPECT_FALSE(goaway);
    }
    expect_other_client_served(server);
    client.close();
    EXPECT_TRUE(eventually([&] { return server.limits().reserved_bytes() == 0; }));
  }
}

// Behind the trusted proxy each forwarded client holds its own share of the
// budget, over both protocols, and handlers see who sent the request; a
// forged entry to the left of the proxy's own changes nothing.
TEST(Budget, ClientsBehindTheTrustedProxyHoldTheirOwnShares) {
  http::ServerOptions options;
  options.body_limit = 8 * KiB;
  options.body_budget_per_address = 12 * KiB;
  options.trusted_proxy = asio::ip::make_address("127.0.0.1");
  TestServer server(
      [](http::Request& request) -> asio::awaitable<http::Response> {
        co_return http::text_response(
            status::ok,
            request.client.to_string() + " " + std::to_string(request.message.body().size()));
      },
      options);
  const auto from = [](const char* client) {
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Forwarded-For", std::string("203.0.113.66, ") + client}};
  };

  H1Client holder(server.port());
  ASSERT_TRUE(holder.write_raw(
      "POST / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 192.0.2.7\r\nContent-Length: 8000\r\n\r\n" +
      std::string(7000, 'a')));
  ASSERT_TRUE(eventually([&] { return server.limits().reserved_bytes() >= 7000; }));

  H1Client same_client(server.port());
  auto refused =
      same_client.request(ClientRequest("POST", "/", std::string(6000, 'b'), from("192.0.2.7")));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503u);

  H1Client other_client(server.port());
  auto served = other_client.request(
      ClientRequest("POST", "/", std::string(6000, 'b'), from("198.51.100.3")));
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->status, 200u);
  EXPECT_EQ(served->body, "198.51.100.3 6000");

  H2Client h2(server.port());
  auto h2_refused = h2.send(ClientRequest("POST", "/", std::string(6000, 'c'), from("192.0.2.7")));
  ASSERT_TRUE(h2_refused) << h2_refused.error().message;
  EXPECT_EQ(h2_refused->status, 503u);
  // A refusal over the budget ends that connection, as on HTTP/1.1.
  H2Client h2_other(server.port());
  auto h2_served =
      h2_other.send(ClientRequest("POST", "/", std::string(6000, 'c'), from("198.51.100.3")));
  ASSERT_TRUE(h2_served) << h2_served.error().message;
  EXPECT_EQ(h2_served->status, 200u);
  EXPECT_EQ(h2_served->body, "198.51.100.3 6000");
  // Without the header the proxy's own request is its own.
  auto unnamed = h2_other.send(ClientRequest("GET", "/"));
  ASSERT_TRUE(unnamed) << unnamed.error().message;
  EXPECT_EQ(unnamed->body, "127.0.0.1 0");
}

// A peer that is not the trusted proxy cannot name another client.
TEST(Budget, OnlyTheTrustedProxyNamesTheClient) {
  http::ServerOptions options;
  options.trusted_proxy = asio::ip::make_address("127.0.0.9");
  TestServer server(
      [](http::Request& request) -> asio::awaitable<http::Response> {
        co_return http::text_response(status::ok, request.client.to_string());
      },
      options);
  H1Client client(server.port());
  auto answer = client.request(ClientRequest("GET", "/", {}, {{"X-Forwarded-For", "192.0.2.7"}}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "127.0.0.1");
}

}  // namespace
}  // namespace varnhold::test
