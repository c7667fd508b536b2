#include "http/message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/takeover.hpp"
#include "request_helpers.hpp"

namespace varnhold::http {
namespace {

// Enough fields to outgrow the arena's first block, so that both the block
// and what the arena took from the heap later are exercised.
constexpr int filler_fields = 40;

void fill(Request& request) {
  for (int i = 0; i < filler_fields; ++i) {
    request.message.insert("x-filler-" + std::to_string(i), std::string(40, char('a' + i % 26)));
  }
}

void expect_filled(const Request& request, const RequestArena* arena) {
  EXPECT_EQ(request.arena.get(), arena);
  EXPECT_EQ(request.message.target(), "/api/tunnel?to=a");
  EXPECT_EQ(request.path(), "/api/tunnel");
  EXPECT_EQ(request.message[bhttp::field::upgrade], "websocket");
  for (int i = 0; i < filler_fields; ++i) {
    EXPECT_EQ(request.message["x-filler-" + std::to_string(i)], std::string(40, char('a' + i % 26)))
        << i;
  }
}

// The WebSocket takeover moves the request out of the connection, which then
// ends; the taker reads it afterwards. Its fields stay in its arena, which
// moves with it.
TEST(RequestArena, FieldsSurviveTheTakeoverMove) {
  boost::asio::io_context io;
  std::optional<Handoff> handoff;
  const RequestArena* arena = nullptr;
  {
    Request request =
        test::make_request(bhttp::verb::get, "/api/tunnel?to=a", {}, {{"upgrade", "websocket"}});
    fill(request);
    arena = request.arena.get();
    handoff.emplace(Handoff{boost::asio::ip::tcp::socket(io), {}, std::move(request)});
    EXPECT_EQ(request.arena, nullptr);
  }  // the connection's request is gone
  expect_filled(handoff->request, arena);

  // Assigned over another request: that one's fields and arena go, these stay.
  Request other = test::make_request(bhttp::verb::post, "/other", "body", {{"x-other", "1"}});
  other = std::move(handoff->request);
  handoff.reset();
  expect_filled(other, arena);
  EXPECT_EQ(other.message.count("x-other"), 0u);
  // Still writable after the moves.
  other.message.set(bhttp::field::host, "example.test");
  EXPECT_EQ(other.message[bhttp::field::host], "example.test");
}

// A copy takes an arena of its own: it outlives the original.
TEST(RequestArena, CopyHasItsOwnArena) {
  std::optional<Request> original =
      test::make_request(bhttp::verb::get, "/api/tunnel?to=a", {}, {{"upgrade", "websocket"}});
  fill(*original);
  original->route = 3;
  const Request copy = *original;
  EXPECT_NE(copy.arena, original->arena);
  const RequestArena* arena = copy.arena.get();
  original.reset();
  expect_filled(copy, arena);
  EXPECT_EQ(copy.route, 3u);
}

}  // namespace
}  // namespace varnhold::http
