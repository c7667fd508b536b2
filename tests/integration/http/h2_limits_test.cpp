// HTTP/2 peers that make the server hold memory or a connection for little:
// header lists multiplied by the HPACK dynamic table on streams left
// unfinished, header blocks never ended, PINGs on a connection without
// requests.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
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
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t enhance_your_calm = 0xb;
constexpr std::uint32_t cancel = 0x8;
// Small enough for nghttp2's encoder to keep in a 4096-byte table.
constexpr std::size_t big_value = 3000;
constexpr int references = 18;

http::Handler ok_handler() {
  return [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(status::ok, "ok");
  };
}

// A request whose header list decodes to about 54 KB (under the 64 KiB list
// limit) while it costs a few dozen bytes on the wire once the big field is
// in the peer's table.
Fields amplified_request(const std::string& big) {
  Fields fields{{":method", "POST"}, {":scheme", "http"}, {":path", "/"}, {":authority", "t"}};
  for (int i = 0; i < references; ++i) fields.emplace_back("x-big", big);
  return fields;
}

bool is_ping_ack(const Frame& f) {
  return f.type == frame::ping && (f.flags & frame::ack) != 0;
}

TEST(H2Limits, HeaderListsOfUnfinishedStreamsAreBounded) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t connection_share;
    int connections;
    int streams;
  };
  const std::size_t mib = 1024 * 1024;
  const std::string big(big_value, 'b');
  const std::size_t per_stream = references * (5 + big_value + 32);
  for (const Case& c : {Case{"one connection over its share", 64 * mib, mib, 1, 60},
                        Case{"connections over the server's budget", mib, 4 * mib, 3, 30}}) {
    SCOPED_TRACE(c.name);
    http::ServerOptions options;
    options.body_limit = 256 * 1024;  // below the shares, so that they are not raised to it
    options.body_budget = c.budget;
    options.body_budget_per_connection = c.connection_share;
    TestServer server(ok_handler(), options);
    const std::size_t bound = std::min(c.budget, c.connection_share * c.connections);

    std::vector<std::unique_ptr<RawH2>> clients;
    for (int k = 0; k < c.connections; ++k) {
      auto client = std::make_unique<RawH2>(server.port());
      for (int i = 0; i < c.streams; ++i) {
        const std::string block = client->encode(amplified_request(big));
        ASSERT_TRUE(client->send(frame::headers, frame::end_headers, 1 + 2 * i, block));
      }
      // The wire cost is what the table makes it: far below what is decoded.
      EXPECT_LT(client->bytes_sent(), big_value + 200u * static_cast<std::size_t>(c.streams));
      ASSERT_TRUE(client->ping());
      int calm_resets = 0;
      auto count = [&](const Frame& f) {
        if (f.type == frame::rst_stream && f.error_code() == enhance_your_calm) ++calm_resets;
      };
      // The PING is answered once every HEADERS before it has been decoded.
      ASSERT_TRUE(client->read_until(is_ping_ack, 5s, count));
      EXPECT_LE(server.limits().reserved_bytes(), bound);
      EXPECT_TRUE(calm_resets > 0 ||
                  client->read_until([&](const Frame&) { return calm_resets > 0; }, 5s, count))
          << "connection " << k << " saw no ENHANCE_YOUR_CALM reset";
      clients.push_back(std::move(client));
    }
    // The streams that were let in hold their header lists, up to the bound.
    EXPECT_GE(server.limits().reserved_bytes(), bound - 2 * per_stream);
    EXPECT_LE(server.limits().reserved_bytes(), bound);

    clients.clear();
    EXPECT_TRUE(eventually([&] { return server.limits().reserved_bytes() == 0; }))
        << server.limits().reserved_bytes() << " bytes still reserved";
    H2Client after(server.port());
    auto answer = after.send(get("/"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
  }
}

// Small streams left open cost the server memory whatever they send: each is
// charged a fixed cost until it is answered, and one that finds no room is
// refused (REFUSED_STREAM, which a client may retry).
TEST(H2Limits, OpenStreamsAreChargedAndRefusedBeyondTheShare) {
  constexpr std::uint32_t refused_stream = 0x7;
  http::ServerOptions options;
  options.body_limit = 8 * 1024;
  options.body_budget_per_connection = 16 * 1024;
  TestServer server(ok_handler(), options);

  RawH2 client(server.port());
  constexpr int streams = 40;
  for (int i = 0; i < streams; ++i) {
    const std::string block = client.encode(
        {{":method", "POST"}, {":scheme", "http"}, {":path", "/"}, {":authority", "t"}});
    ASSERT_TRUE(client.send(frame::headers, frame::end_headers, 1 + 2 * i, block));
  }
  ASSERT_TRUE(client.ping());
  // A stream is refused when its fixed cost does not fit, or reset when its
  // header list then does not.
  int refused = 0;
  int resets = 0;
  auto count = [&](const Frame& f) {
    if (f.type != frame::rst_stream) return;
    ++resets;
    if (f.error_code() == refused_stream) ++refused;
  };
  ASSERT_TRUE(client.read_until(is_ping_ack, 5s, count));
  // The resets may follow the PING's answer: all of them within a second.
  client.read_until([](const Frame&) { return false; }, 1s, count);
  // About one stream per KiB of the share was let in; the rest were turned away.
  const std::size_t held = server.limits().reserved_bytes();
  EXPECT_GE(resets, streams - 16);
  EXPECT_GT(refused, 0);
  EXPECT_LE(held, options.body_budget_per_connection);
  EXPECT_GE(held, static_cast<std::size_t>(streams - resets) * http::h2_stream_floor_bytes);

  client.close();
  EXPECT_TRUE(eventually([&] { return server.limits().reserved_bytes() == 0; }));
}

TEST(H2Limits, HeaderBlockLeftOpenIsResetAtTheHeaderDeadline) {
  http::ServerOptions options;
  options.header_timeout = 300ms;
  TestServer server(ok_handler(), options);
  RawH2 client(server.port());
  const std::string block = client.encode(amplified_request(std::string(big_value, 'b')));
  // Taken before the send: the server may start the stream's clock before
  // the send returns here.
  const auto sent = SteadyClock::now();
  // Half a header block: CONTINUATION frames would have to follow.
  ASSERT_TRUE(
      client.send(frame::headers, 0, 1, std::string_view(block).substr(0, block.size() / 2)));
  std::optional<Frame> reset;
  EXPECT_TRUE(client.read_until(
      [&](const Frame& f) {
        if (f.type == frame::rst_stream && f.stream == 1) reset = f;
        return reset.has_value();
      },
      5s));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->error_code(), cancel);
  EXPECT_GE(SteadyClock::now() - sent, options.header_timeout);
  EXPECT_TRUE(eventually([&] { return server.limits().reserved_bytes() == 0; }));
}

TEST(H2Limits, PingsAloneDoNotKeepAConnection) {
  http::ServerOptions options;
  options.idle_timeout = 400ms;
  TestServer server(ok_handler(), options);
  RawH2 client(server.port());
  int acks = 0;
  bool goaway = false;
  const auto deadline = SteadyClock::now() + 5s;
  // A PING every 100 ms (50 at most) until the server ends the connection.
  for (int i = 0; i < 50 && !client.ended() && SteadyClock::now() < deadline; ++i) {
    if (!client.ping()) break;
    while (auto f = client.read(100ms)) {
      if (is_ping_ack(*f)) ++acks;
      if (f->type == frame::goaway) goaway = true;
    }
  }
  EXPECT_GT(acks, 0);  // the PINGs were answered
  EXPECT_TRUE(goaway);
  EXPECT_TRUE(client.read_until([](const Frame&) { return false; }, 3s) == false && client.ended());
  EXPECT_LT(SteadyClock::now(), deadline);
}

TEST(H2Limits, SettingsBoundTheHeaderTable) {
  TestServer server(ok_handler());
  RawH2 client(server.port());
  const Frame& settings = client.server_settings();
  std::optional<std::uint32_t> table_size;
  for (std::size_t at = 0; at + 6 <= settings.payload.size(); at += 6) {
    const auto* p = reinterpret_cast<const unsigned char*>(settings.payload.data() + at);
    const unsigned id = (p[0] << 8) | p[1];
    const std::uint32_t value = (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[3]} << 16) |
                                (std::uint32_t{p[4]} << 8) | p[5];
    if (id == 0x1) table_size = value;
  }
  ASSERT_TRUE(table_size) << "SETTINGS_HEADER_TABLE_SIZE not announced";
  EXPECT_EQ(*table_size, 4096u);
}

}  // namespace
}  // namespace varnhold::test
