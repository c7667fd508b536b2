// WsTunnel over a real WebSocket pair on loopback, and the join's pure parts.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <optional>
#include <thread>

#include "core/escape.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "ws_tunnel/session_join.hpp"
#include "ws_tunnel/ws_tunnel.hpp"

namespace varnhold {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A server-side WsTunnel and a client WebSocket, both on one io_context.
struct Pair {
  asio::io_context io;
  std::optional<WsTunnel> tunnel;
  WebSocket client{io};
  // The server end's descriptor, which the tunnel owns.
  int server_fd = -1;

  // `small_buffers`: the kernel holds only a few KiB between the two ends,
  // so a client that does not read soon stops taking the server's messages.
  explicit Pair(bool small_buffers = false) {
    std::promise<tcp::socket::native_handle_type> accepted;
    test::LoopbackServer listener(
        [&accepted](std::shared_ptr<tcp::socket> socket) -> asio::awaitable<void> {
          accepted.set_value(socket->release());
          co_return;
        });
    auto& socket = beast::get_lowest_layer(client).socket();
    socket.open(tcp::v4());
    // Before connecting, so that the window offered to the server is small too.
    if (small_buffers) socket.set_option(asio::socket_base::receive_buffer_size(4096));
    beast::get_lowest_layer(client).connect(listener.endpoint());
    auto handle = accepted.get_future();
    if (handle.wait_for(5s) != std::future_status::ready) {
      throw std::runtime_error("no connection accepted");
    }
    // The accepted connection moves to this pair's context.
    WebSocket server{io};
    server_fd = handle.get();
    beast::get_lowest_layer(server).socket().assign(tcp::v4(), server_fd);
    if (small_buffers) {
      beast::get_lowest_layer(server).socket().set_option(
          asio::socket_base::send_buffer_size(4096));
    }
    std::optional<error_code> server_done, client_done;
    server.async_accept([&](error_code ec) { server_done = ec; });
    client.async_handshake("127.0.0.1", "/", [&](error_code ec) { client_done = ec; });
    io.run_for(5s);
    if (!server_done || !client_done || *server_done || *client_done) {
      throw std::runtime_error("WebSocket handshake failed");
    }
    tunnel.emplace(std::move(server));
  }

  // Whether the server end has seen its connection reset.
  bool reset_arrived() const {
    pollfd end{server_fd, POLLIN, 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & POLLERR) != 0;
  }

  // Runs `op` (which may use the tunnel and the client) to its end, and then
  // whatever it left running, unless `stop_at_end`.
  template <class T>
  T run(asio::awaitable<T> op, bool stop_at_end = false) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T value) {
      result = std::move(value);
      if (stop_at_end) io.stop();
    });
    io.restart();
    io.run_for(5s);
    if (!result) throw std::runtime_error("operation did not finish");
    return std::move(*result);
  }

  void send(std::string_view bytes, bool binary = true) {
    client.binary(binary);
    client.write(asio::buffer(bytes));
  }
};

struct ReadResult {
  error_code ec;
  std::string data;
};

asio::awaitable<ReadResult> read_some(WsTunnel& tunnel, std::size_t room) {
  std::string buffer(room, '\0');
  error_code ec;
  auto space = asio::buffer(buffer);
  std::size_t n =
      co_await tunnel.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
  buffer.resize(n);
  co_return ReadResult{ec, buffer};
}

TEST(TunnelStream, LargeMessageIsDrainedBeforeTheSocketIsPolledAgain) {
  Pair pair;
  pair.send(std::string(1000, 'a'));
  pair.send("");  // an empty binary message is skipped
  pair.client.ping({});
  pair.send("bc");
  std::string seen;
  for (int i = 0; i < 10; ++i) {
    ReadResult r = pair.run(read_some(*pair.tunnel, 100));
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(r.data.size(), 100u);
    seen += r.data;
  }
  EXPECT_EQ(seen, std::string(1000, 'a'));
  ReadResult next = pair.run(read_some(*pair.tunnel, 100));
  EXPECT_EQ(next.data, "bc");
}

TEST(TunnelStream, TextMessageFailsTheReadEvenWithDataAfterIt) {
  Pair pair;
  pair.send("hello", false);
  pair.send("data");
  ReadResult r = pair.run(read_some(*pair.tunnel, 100));
  EXPECT_EQ(r.ec, make_error_code(TunnelError::text_message));
  EXPECT_EQ(r.ec.message(), "text frames are not valid tunnel data");
  EXPECT_TRUE(r.data.empty());
}

TEST(TunnelStream, CloseGivesEndOfStreamForever) {
  Pair pair;
  pair.send("xy");
  pair.client.async_close(websocket::close_code::normal, [](error_code) {});
  EXPECT_EQ(pair.run(read_some(*pair.tunnel, 100)).data, "xy");
  for (int i = 0; i < 3; ++i) {
    ReadResult r = pair.run(read_some(*pair.tunnel, 100));
    EXPECT_EQ(r.ec, asio::error::eof);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_TRUE(pair.tunnel->closed());
  // The peer has gone: the result cannot be sent, and that is no failure.
  pair.run([](WsTunnel& t) -> asio::awaitable<bool> {
    co_await t.send_result("VARNHOLD/1 OK");
    co_return true;
  }(*pair.tunnel));
}

TEST(TunnelStream, ZeroByteReadCompletesWithoutAMessage) {
  Pair pair;
  ReadResult r = pair.run(read_some(*pair.tunnel, 0));
  EXPECT_FALSE(r.ec);
  EXPECT_TRUE(r.data.empty());
}

TEST(TunnelStream, GatheredWriteSendsTheFirstNonEmptySliceThenResultAndClose) {
  Pair pair;
  std::string five = "12345", seven = "abcdefg";
  std::array<asio::const_buffer, 3> slices{asio::const_buffer(), asio::buffer(five),
                                           asio::buffer(seven)};
  std::size_t written = pair.run(
      [](WsTunnel& t, std::array<asio::const_buffer, 3> s) -> asio::awaitable<std::size_t> {
        co_return co_await t.async_write_some(s, asio::use_awaitable);
      }(*pair.tunnel, slices));
  EXPECT_EQ(written, 5u);
  beast::flat_buffer message;
  pair.client.read(message);
  EXPECT_TRUE(pair.client.got_binary());
  EXPECT_EQ(beast::buffers_to_string(message.data()), "12345");

  asio::co_spawn(pair.io, pair.tunnel->send_result("VARNHOLD/1 OK"), [](std::exception_ptr) {});
  std::thread server([&] {
    pair.io.restart();
    pair.io.run_for(5s);
  });
  message.clear();
  pair.client.read(message);
  EXPECT_TRUE(pair.client.got_text());
  EXPECT_EQ(beast::buffers_to_string(message.data()), "VARNHOLD/1 OK");
  error_code ec;
  message.clear();
  pair.client.read(message, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(pair.client.reason().code, websocket::close_code::none);
  server.join();
}

asio::awaitable<error_code> write(WsTunnel& tunnel, std::string bytes) {
  error_code ec;
  auto data = asio::buffer(bytes);
  co_await tunnel.async_write_some(data, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The tunnel's flush, given up (as the join's step limit does) after `limit`.
asio::awaitable<error_code> flush(WsTunnel& tunnel, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([&tunnel](error_code ec) {
    if (!ec) tunnel.cancel();
  });
  error_code ec;
  co_await tunnel.async_flush(asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  co_return ec;
}

// A write is done once its message is queued; the flush is the step that
// waits for the connection to take it, so a peer that does not read holds up
// the flush, not the write.
TEST(TunnelStream, WriteQueuesAndFlushWaitsForTheConnection) {
  Pair pair(true);
  const std::string big(48 * 1024, 'w');
  EXPECT_FALSE(pair.run(write(*pair.tunnel, big)));
  // The message stays queued behind the full connection.
  EXPECT_EQ(pair.run(flush(*pair.tunnel, 300ms), true), asio::error::operation_aborted);

  std::string received;
  std::thread reader([&] {
    beast::flat_buffer message;
    pair.client.read(message);
    received = beast::buffers_to_string(message.data());
  });
  EXPECT_FALSE(pair.run(flush(*pair.tunnel, 5s), true));
  reader.join();
  EXPECT_EQ(received, big);
}

// A connection that is gone fails the flush (the join's "flush error:"), and
// every write after it with the same error.
TEST(TunnelStream, FlushReportsTheBrokenConnection) {
  Pair pair;
  auto& socket = beast::get_lowest_layer(pair.client).socket();
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();  // with linger 0: a reset
  ASSERT_TRUE(test::eventually([&] { return pair.reset_arrived(); }));
  EXPECT_FALSE(pair.run(write(*pair.tunnel, "request")));
  const error_code failed = pair.run(flush(*pair.tunnel, 5s));
  EXPECT_TRUE(failed);
  EXPECT_NE(failed, asio::error::operation_aborted);
  EXPECT_EQ(pair.run(write(*pair.tunnel, "more")), failed);
  EXPECT_EQ(pair.run(flush(*pair.tunnel, 5s)), failed);
  // The result line cannot go out either, and that is no failure.
  pair.run([](WsTunnel& t) -> asio::awaitable<bool> {
    co_await t.send_result("VARNHOLD/1 OK");
    co_return true;
  }(*pair.tunnel));
}

TEST(JoinReply, StatusLineDecides) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", true},
      {"HTTP/1.0 204\r\n", true},
      {"HTTP/1.1 \t 204   No Content\r\n", true},
      {"HTTP/1.1 200 OK\r\n", false},
      {"HTTP/1.1 403 Forbidden\r\n", false},
      {"HTTP/2 204\r\n", false},
      {"HTTP/1.1 204 No Content", false},
      {"\r\n", false},
      {"H", false},
      {"HTTP/1.1 2040\r\n", false},
      {"HTTP/1.1 204 \xff\r\n", false},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(mojang_join_succeeded(reply), expected) << reply;
  }
}

TEST(JoinRequest, BodyEscaping) {
  EXPECT_EQ(escape::json_string("a\"b\\c/\b\t\n\f\r\x01\x1f\xc3\xa9"),
            "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"");
}

// What the operator log shows of a refused join: the status line and the start
// of the body, cut short, never the access token.
TEST(JoinRequest, RefusalDetailForTheOperator) {
  const std::string token = "eyJ-the-token";
  const struct {
    std::string reply;
    std::string detail;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n\r\n"
       R"({"error":"ForbiddenOperationException","errorMessage":"Invalid token."})",
       R"(HTTP/1.1 403 Forbidden: {"error":"ForbiddenOperationException","errorMessage":"Invalid token."})"},
      {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK"},
      {"no line break at all", "no line break at all"},
      {"HTTP/1.1 500 x\r\n\r\necho " + token + " back", "HTTP/1.1 500 x: echo [token] back"},
      {"HTTP/1.1 400 Bad\r\n\r\n" + std::string(1000, 'b'),
       "HTTP/1.1 400 Bad: " + std::string(200 - 18, 'b')},
      // Chunk framing is the transport's: the reason arrives without it, and
      // a token split across chunks is still blotted out.
      {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n{\"errorMessage\":\r\n11\r\n\"Invalid token.\"}\r\n0\r\n\r\n",
       R"(HTTP/1.1 403 Forbidden: {"errorMessage":"Invalid token."})"},
      {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n"
       "6\r\neyJ-th\r\n7\r\ne-token\r\n0\r\n\r\n",
       "HTTP/1.1 403 Forbidden: [token]"},
      // A chunk cut off keeps what arrived of it; a declared length only what it declares.
      {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nInvalid tok",
       "HTTP/1.1 403 Forbidden: Invalid tok"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nInvalidXXXX",
       "HTTP/1.1 403 Forbidden: Invalid"},
      // A cut never splits a character.
      {"HTTP/1.1 400 Bad\r\n\r\n" + std::string(181, 'd') + "\xc3\xa9",
       "HTTP/1.1 400 Bad: " + std::string(181, 'd')},
      // A token that straddles the cut is blotted out before cutting.
      {"HTTP/1.1 400 Bad\r\n\r\n" + std::string(178, 'c') + token,
       "HTTP/1.1 400 Bad: " + std::string(178, 'c') + "[tok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_detail(c.reply, token), c.detail) << c.reply;
  }
  EXPECT_EQ(refusal_detail(std::string(500, 's'), token), std::string(200, 's'));
}

}  // namespace
}  // namespace varnhold
