// The connection layer over real sockets: HTTP/1.1 and h2c on one port,
// keep-alive, HEAD, limits, timeouts, vanishing peers and connection takeover.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/takeover.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/run_bounded.hpp"

namespace varnhold::test {
namespace {

namespace asio = boost::asio;
using http::BodyError;
using http::bhttp::status;

// What the test handler saw, for assertions from the test thread.
struct Probe {
  // Raised before anything else in the handler, so a value of 0 shows that the server dealt with a
  // request without ever calling the handler.
  std::atomic<int> calls{0};
  // Handlers running now. It is lowered by hand on each way out of the handler, the throwing one
  // included, so a new exit path has to lower it too or waits for 0 never end.
  std::atomic<int> in_flight{0};
  // Highest value in_flight has reached; anything above 1 shows that two handlers overlapped.
  std::atomic<int> max_in_flight{0};
  // Guards the plain fields below, which the handler and the takeover write while the test thread
  // may read. They describe only the latest request, as each one overwrites them.
  std::mutex mutex;
  BodyError body_error = BodyError::none;
  std::string body_error_detail;
  std::size_t body_size = 0;
  std::string taken_target;
  std::string taken_buffer;
};

// Text whose letters depend on their position: a, h, o, v, c and so on. As 7 shares no factor with
// 26, all 26 letters appear before the sequence repeats. A 16 KiB block lost from the middle moves
// what follows by 16384 % 26 = 4 places, so a comparison fails there even before the sizes are
// compared.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// The switch has no default, so a compiler with switch warnings enabled can point out a new
// enumerator that lacks a name; the return after it covers values outside the enumeration.
const char* body_error_name(BodyError error) {
  switch (error) {
    case BodyError::none:
      return "none";
    case BodyError::too_large:
      return "too_large";
    case BodyError::unreadable:
      return "unreadable";
  }
  return "?";
}

// Echoes raw bytes on a connection taken over after a 101 answer.
asio::awaitable<void> echo_taken(asio::ip::tcp::socket socket, std::string early) {
  // One error code serves each operation here. redirect_error stores a failure in it instead of
  // throwing, so a peer that leaves simply ends the loop.
  boost::system::error_code ec;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: echo\r\nconnection: upgrade\r\n\r\n";
  // Bytes that came in along with the request go out right behind the 101 head, ahead of anything
  // read from the socket later, so the echo keeps its order.
  head += early;
  auto out = asio::buffer(head);
  co_await asio::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
  std::array<char, 1024> data;
  while (!ec) {
    auto space = asio::buffer(data);
    std::size_t n =
        co_await socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    // A closed peer shows up as an end-of-file error rather than as a read of zero bytes, so this
    // one check covers both a failure and a normal close.
    if (ec) break;
    // Only the n bytes just read are sent, and async_write finishes with them or fails before the
    // next read reuses the array.
    auto echo = asio::buffer(data.data(), n);
    co_await asio::async_write(socket, echo, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The handler keeps a reference to the probe, so the probe must outlive the server. In these tests
// it is a fixture member while the server is a local of the test body, which is destroyed first.
// The path picks the behaviour; each path but /throw then passes through the shared headers at the
// end.
http::Handler make_handler(Probe& probe) {
  return [&probe](http::Request& request) -> asio::awaitable<http::Response> {
    probe.calls++;
    int now = ++probe.in_flight;
    int seen = probe.max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3 and seen at
    // 1, another thread storing 2 makes the exchange fail, seen becomes 2 and the loop tries
    // again; had it stored 4, the loop would end, as 3 is no longer a maximum.
    while (now > seen && !probe.max_in_flight.compare_exchange_weak(seen, now)) {
    }
    {
      // The lock lives in its own block so that it is released before any co_await below; a
      // coroutine that suspended while holding it could block other handlers and might resume on a
      // different thread.
      std::lock_guard lock(probe.mutex);
      probe.body_error = request.body_error;
      probe.body_error_detail = request.body_error_detail;
      probe.body_size = request.message.body().size();
    }
    const std::string path(request.path());
    http::Response response = http::text_response(status::ok, "");
    if (path == "/slow") {
      // Waiting on a timer suspends only this coroutine, so other requests can run meanwhile. The
      // answer is the full target with its query, which lets a test match each answer to its
      // request.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
      response.body() = std::string(request.message.target());
    } else if (path == "/big") {
      response.body() = pattern(1024 * 1024);
    } else if (path == "/throw") {
      // The throw skips the decrement at the end of the handler, so it is done here first.
      --probe.in_flight;
      throw std::runtime_error("handler failed");
    } else if (path == "/upgrade") {
      response = http::make_response(status::switching_protocols);
      response.takeover = [&probe](http::Handoff&& handoff) {
        asio::ip::tcp::socket socket = std::move(handoff.socket);
        const http::Request& taken = handoff.request;
        const auto& buffer = handoff.leftover;
        // Bytes read past the end of the request are copied into a string, because the spawned
        // coroutine goes on after this callback has returned and must not point into the handoff's
        // buffer.
        std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
        {
          std::lock_guard lock(probe.mutex);
          probe.taken_target = std::string(taken.message.target());
          probe.taken_buffer = early;
        }
        // Taken before the call below: the order in which arguments are evaluated is unspecified,
        // so asking the socket for its executor there could happen after it was moved from.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, echo_taken(std::move(socket), std::move(early)),
                       [](std::exception_ptr) {});
      };
    } else {
      // Method, target and body are joined by single spaces, so a request without a body is echoed
      // with a trailing space, as in "GET /after ".
      response.body() = std::string(request.message.method_string()) + " " +
                        std::string(request.message.target()) + " " + request.message.body();
    }
    response.set("x-protocol", request.protocol == http::Protocol::http2 ? "h2" : "h1");
    response.set("x-body-error", body_error_name(request.body_error));
    response.set("x-host", request.message[http::bhttp::field::host]);
    // Works out the payload headers from the body as it is now, so it has to follow the last
    // assignment to the body. The HEAD test relies on the length set here.
    response.prepare_payload();
    // Lowered before the response is returned, so an in_flight of 0 means that the handlers have
    // finished, not that their answers have been sent.
    --probe.in_flight;
    co_return response;
  };
}

// Marks each response the hook is given, so a test can check that answers the server makes itself,
// such as 431 or 503, pass through the hook as well.
http::ServerOptions decorated_options() {
  http::ServerOptions options;
  options.decorate = [](http::Response& response) { response.set("x-decorated", "yes"); };
  return options;
}

class ConnectionTest : public ::testing::Test {
 protected:
  Probe probe;
};

TEST_F(ConnectionTest, EchoesGetAndPostOverBothProtocols) {
  TestServer server(make_handler(probe));
  struct Case {
    std::string method, target, body, expected;
  };
  const std::vector<Case> cases = {{"GET", "/echo?x=1", "", "GET /echo?x=1 "},
                                   {"POST", "/echo", "hello body", "POST /echo hello body"}};
  // Both clients are kept for the whole loop, so the POST travels on a connection that has already
  // served the GET.
  H1Client h1(server.port());
  H2Client h2(server.port());
  for (const auto& c : cases) {
    ClientRequest request(c.method, c.target, c.body);
    auto one = h1.request(request);
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->status, 200u);
    EXPECT_EQ(one->body, c.expected);
    EXPECT_EQ(one->header("x-protocol"), "h1");

    auto two = h2.send(request);
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(two->status, 200u);
    EXPECT_EQ(two->body, c.expected);
    EXPECT_EQ(two->header("x-protocol"), "h2");
    // :authority is the request's Host.
    EXPECT_EQ(two->header("x-host"), "127.0.0.1:" + std::to_string(server.port()));
  }
}

// The HTTP/2 client preface is 24 bytes long. A server that waited for that many before choosing
// the protocol would wait forever here, since the client sends 19 and then expects an answer.
TEST_F(ConnectionTest, RequestShorterThanTheH2PrefaceIsServedAsHttp1) {
  TestServer server(make_handler(probe));
  H1Client client(server.port());
  ASSERT_TRUE(client.write_raw("GET /e HTTP/1.1\r\n\r\n"));  // 19 bytes
  auto response = client.read_response();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "GET /e ");
}

TEST_F(ConnectionTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(make_handler(probe));
  H1Client client(server.port());
  for (int i = 0; i < 3; ++i) {
    auto response = client.request(get("/n" + std::to_string(i)));
    ASSERT_TRUE(response) << "request " << i << ": " << response.error().message;
    EXPECT_EQ(response->body, "GET /n" + std::to_string(i) + " ");
    // HTTP/1.1 connections stay open by default, so an answer that keeps the connection needs no
    // such header.
    EXPECT_FALSE(response->header("connection").has_value());
  }
  // Pipelined: both requests in one write, answered in order.
  ASSERT_TRUE(
      client.write_raw("GET /p1 HTTP/1.1\r\nHost: a\r\n\r\nGET /p2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Nothing more is written between the two reads, so the second answer has to come from bytes
  // that were sent together with the first request.
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "GET /p1 ");
  EXPECT_EQ(second->body, "GET /p2 ");
}

TEST_F(ConnectionTest, HeadKeepsContentLengthAndSendsNoBody) {
  TestServer server(make_handler(probe));
  H1Client h1(server.port());
  auto one = h1.request(ClientRequest("HEAD", "/big"));
  ASSERT_TRUE(one) << one.error().message;
  // The handler does not look at the method and builds the whole body for HEAD too: 1024 * 1024 =
  // 1048576 bytes, whose length is announced though none of them are sent.
  EXPECT_EQ(one->header("content-length"), "1048576");
  EXPECT_TRUE(one->body.empty());
  // No stray body bytes: the next answer on the connection parses cleanly.
  auto next = h1.request(get("/after"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "GET /after ");

  H2Client h2(server.port());
  auto two = h2.send(ClientRequest("HEAD", "/big"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->status, 200u);
  EXPECT_EQ(two->header("content-length"), "1048576");
  EXPECT_TRUE(two->body.empty());
}

TEST_F(ConnectionTest, MegabyteBodiesArriveIntact) {
  TestServer server(make_handler(probe));
  const std::string expected = pattern(1024 * 1024);
  H2Client h2(server.port());
  auto two = h2.send(get("/big"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->body.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of a megabyte each. At
  // HTTP/2's default frame limit of 16384 bytes this body takes 64 DATA frames, which gives a lost
  // or misplaced one room to show.
  EXPECT_TRUE(two->body == expected);

  H1Client h1(server.port());
  auto one = h1.request(get("/big"));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_TRUE(one->body == expected);
}

TEST_F(ConnectionTest, ManyConcurrentStreamsOnOneH2Connection) {
  TestServer server(make_handler(probe));
  H2Client h2(server.port());
  std::vector<ClientRequest> requests;
  // Each target is different, so comparing answer i with target i below also catches answers
  // delivered to the wrong stream.
  for (int i = 0; i < 60; ++i) requests.push_back(get("/slow?i=" + std::to_string(i)));
  auto results = h2.send(requests);
  ASSERT_EQ(results.size(), requests.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << "stream " << i << ": " << results[i].error().message;
    EXPECT_EQ(results[i]->body, requests[i].target);
  }
  // Only some overlap is required, not all 60 at once, so the check does not depend on scheduling.
  // One after another, the handlers would need at least 60 * 50 ms = 3 s.
  EXPECT_GT(probe.max_in_flight.load(), 1);
}

TEST_F(ConnectionTest, OversizedHeadersGetDecorated431) {
  TestServer server(make_handler(probe), decorated_options());
  // Four fields of 30 KiB: 120 KiB in all, over the 64 KiB default.
  const std::string part(30 * 1024, 'v');
  const std::vector<std::pair<std::string, std::string>> huge = {
      {"x-huge-1", part}, {"x-huge-2", part}, {"x-huge-3", part}, {"x-huge-4", part}};
  H1Client h1(server.port());
  auto one = h1.request(ClientRequest("GET", "/echo", "", huge));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->status, 431u);
  EXPECT_EQ(one->header("x-decorated"), "yes");
  EXPECT_TRUE(h1.wait_closed(5s));

  H2Client h2(server.port());
  auto two = h2.send(ClientRequest("GET", "/echo", "", huge));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->status, 431u);
  EXPECT_EQ(two->header("x-decorated"), "yes");
  // Checked before the /ok request below, which does reach the handler: both oversized requests
  // were answered without it.
  EXPECT_EQ(probe.calls.load(), 0);
  // The connection itself lives on.
  auto after = h2.send(get("/ok"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200u);
}

TEST_F(ConnectionTest, BodyOverTheLimitReachesTheHandlerAsTooLarge) {
  TestServer server(make_handler(probe));
  // One byte more than the default limit of 2 MiB; the next test shows that exactly 2 MiB is still
  // accepted.
  const std::string over(2 * 1024 * 1024 + 1, 'b');

  H1Client sized(server.port());
  auto one = sized.request(ClientRequest("POST", "/echo", over));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->header("x-body-error"), "too_large");
  {
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.body_error_detail, "length limit exceeded");
    // The handler is given an empty body with the error, not the part that would have fitted.
    EXPECT_EQ(probe.body_size, 0u);
  }
  // The rest of the body was never read: the connection is not reused.
  EXPECT_EQ(one->header("connection"), "close");
  EXPECT_TRUE(sized.wait_closed(10s));

  // Chunked: the limit stops the reading part-way.
  H1Client chunked(server.port());
  std::string wire = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(512 * 1024, 'c');
  // The chunk size is in hexadecimal: 80000 is 524288, or 512 KiB. Four chunks come to exactly 2
  // MiB and still fit, so it is the fifth that passes the limit, with no declared length to reveal
  // it beforehand.
  for (int i = 0; i < 5; ++i) wire += "80000\r\n" + chunk + "\r\n";
  wire += "0\r\n\r\n";
  ASSERT_TRUE(chunked.write_raw(wire));
  auto two = chunked.read_response();
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->header("x-body-error"), "too_large");

  H2Client h2(server.port());
  auto three = h2.send(ClientRequest("POST", "/echo", over));
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->header("x-body-error"), "too_large");
  {
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.body_error_detail, "length limit exceeded");
  }
}

TEST_F(ConnectionTest, BodyOfExactlyTheLimitIsBuffered) {
  TestServer server(make_handler(probe));
  const std::string full(2 * 1024 * 1024, 'f');
  H1Client h1(server.port());
  auto one = h1.request(ClientRequest("POST", "/e", full));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->header("x-body-error"), "none");
  // The echo puts "POST /e " in front, so the answer is 8 + 2097152 = 2097160 bytes long.
  EXPECT_EQ(one->body.size(), std::string("POST /e ").size() + full.size());

  H2Client h2(server.port());
  auto two = h2.send(ClientRequest("POST", "/e", full));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->header("x-body-error"), "none");
  EXPECT_EQ(two->body.size(), std::string("POST /e ").size() + full.size());
}

TEST_F(ConnectionTest, MalformedRequestsAndFailingHandlersGetDecoratedAnswers) {
  TestServer server(make_handler(probe), decorated_options());
  H1Client garbage(server.port());
  // The second line has no colon, so it cannot be parsed as a header field.
  ASSERT_TRUE(garbage.write_raw("GET / HTTP/1.1\r\nBad Header Line\r\n\r\n"));
  auto bad = garbage.read_response();
  ASSERT_TRUE(bad) << bad.error().message;
  EXPECT_EQ(bad->status, 400u);
  EXPECT_EQ(bad->header("x-decorated"), "yes");
  EXPECT_TRUE(garbage.wait_closed(5s));

  H1Client h1(server.port());
  auto failed = h1.request(get("/throw"));
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->status, 500u);
  EXPECT_EQ(failed->header("x-decorated"), "yes");

  H2Client h2(server.port());
  auto failed2 = h2.send(get("/throw"));
  ASSERT_TRUE(failed2) << failed2.error().message;
  EXPECT_EQ(failed2->status, 500u);
  EXPECT_EQ(failed2->header("x-decorated"), "yes");
}

TEST_F(ConnectionTest, PeersVanishingMidRequestDoNotDisturbTheServer) {
  TestServer server(make_handler(probe));
  {
    // Each client lives in its own block, so its connection goes away at the closing brace while
    // the request is still unfinished.
    H1Client partial(server.port());
    ASSERT_TRUE(partial.write_raw(
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nonly a little"));
  }
  {
    H1Client headers_only(server.port());
    ASSERT_TRUE(headers_only.write_raw("GET /echo HTTP/1.1\r\nHost: a\r\nX-Cut: "));
  }
  {
    // The handler is still running when the connection disappears.
    H2Client h2(server.port());
    h2.send_without_waiting(get("/slow"));
  }
  // The slow handler finishes on a dead connection.
  EXPECT_TRUE(eventually([&] { return probe.calls.load() == 1 && probe.in_flight.load() == 0; }))
      << "calls " << probe.calls.load() << ", in flight " << probe.in_flight.load();
  H1Client h1(server.port());
  auto one = h1.request(get("/next"));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->body, "GET /next ");
  H2Client h2(server.port());
  auto two = h2.send(get("/next"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->body, "GET /next ");
}

TEST_F(ConnectionTest, HeadersMustArriveWithinTheHeaderTimeout) {
  http::ServerOptions options;
  options.header_timeout = 300ms;
  TestServer server(make_handler(probe), options);

  // Sends nothing at all: the limit also applies to a connection on which no byte of a request
  // arrives.
  H1Client silent(server.port());
  EXPECT_TRUE(silent.wait_closed(5s));

  // Bytes trickling in do not extend the limit: a byte every 100 ms would keep
  // a timer that restarts per byte from ever firing, and the 60 bytes would
  // take 6 s. The cut-off must come about 300 ms after the first byte.
  H1Client dribble(server.port());
  const std::string start =
      "GET /echo HTTP/1.1\r\nX-Slow: abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnop";
  // The text has no blank line, so the header never ends by itself. At least 60 bytes at 100 ms
  // each last 6 s, twice the upper bound checked below, so a timer restarted by each byte could
  // not pass.
  ASSERT_GE(start.size(), 60u);
  const auto first_byte = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> cut_off_after;
  for (std::size_t i = 0; i < start.size() && !cut_off_after; ++i) {
    // Either sign of the cut-off counts, a write that fails or a close that is seen. Waiting for
    // the close is also what spaces the bytes out.
    if (!dribble.write_raw(start.substr(i, 1)) || dribble.closed_within(100ms)) {
      cut_off_after = std::chrono::steady_clock::now() - first_byte;
    }
  }
  ASSERT_TRUE(cut_off_after.has_value()) << "the whole trickle was read without a cut-off";
  // The lower bound leaves 100 ms of slack, since the server's timer and this clock need not start
  // at the same moment.
  EXPECT_GE(*cut_off_after, 200ms);
  EXPECT_LT(*cut_off_after, 3s);
  EXPECT_EQ(probe.calls.load(), 0);
}

// A body that trickles in cannot hold a connection past the request's
// deadline: the connection is closed (HTTP/1.1) or the stream reset (h2c).
TEST_F(ConnectionTest, RequestsMustCompleteWithinTheRequestTimeout) {
  http::ServerOptions options = decorated_options();
  options.request_timeout = 600ms;
  TestServer server(make_handler(probe), options);

  H1Client slow(server.port());
  ASSERT_TRUE(slow.write_raw("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  // A byte every 100 ms, until the server cuts the connection off.
  bool closed = false;
  // Ten bytes at 100 ms each take about 1 s, well past the 600 ms deadline, yet are far fewer than
  // the 100 declared, so the body cannot complete before the deadline.
  for (int i = 0; i < 10 && !closed; ++i) {
    // A failed write leaves closed at false; the wait_closed after the loop then settles whether
    // the connection has really ended.
    if (!slow.write_raw("x")) break;
    closed = slow.closed_within(100ms);
  }
  EXPECT_TRUE(closed || slow.wait_closed(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // HTTP/2: a stream whose body never ends is reset; the connection serves on.
  H2Client h2(server.port());
  ClientRequest stalled("POST", "/echo");
  stalled.body_never_ends = true;
  auto reset = h2.send(stalled);
  // A reset stream yields an error instead of a response.
  EXPECT_FALSE(reset.has_value());
  auto next = h2.send(get("/after"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200u);
  // The one call is /after; neither unfinished body was handed to the handler.
  EXPECT_EQ(probe.calls.load(), 1);
}

// Connections over the cap are answered 503 and closed; the server serves on.
TEST_F(ConnectionTest, ConnectionsOverTheCapAreRefused) {
  http::ServerOptions options = decorated_options();
  options.max_connections = 3;
  TestServer server(make_handler(probe), options);
  std::vector<std::unique_ptr<H1Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<H1Client>(server.port()));
    // A full exchange on each connection proves that the server has accepted it. A bare connect
    // could still be sitting in the kernel's queue and not yet count towards the cap.
    ASSERT_TRUE(held.back()->request(get("/hold")));
  }
  for (int i = 0; i < 2; ++i) {
    H1Client over(server.port());
    // Read without sending a request: the refusal comes as soon as the connection is over the cap.
    auto refused = over.read_response();
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 503u);
    EXPECT_EQ(refused->header("x-decorated"), "yes");
    EXPECT_TRUE(over.wait_closed(2s));
  }
  held.pop_back();  // frees a slot once the server sees the close
  // The server notices the close a little later, so the attempt is repeated. Each try uses a
  // client of its own that is gone when the lambda returns, so a refused try does not occupy the
  // slot it is waiting for.
  EXPECT_TRUE(eventually([&] {
    H1Client again(server.port());
    auto answer = again.request(get("/again"));
    return answer && answer->status == 200;
  }));
}

// Bodies being buffered share one budget, taken by the bytes that arrived: a
// body whose bytes do not fit is 503 and closed; once the holder is done, the
// budget is whole again.
TEST_F(ConnectionTest, BodiesShareOneBudget) {
  http::ServerOptions options = decorated_options();
  // 2.5 MiB has room for one full body of 2 MiB, but not for one beside the 1 MiB the holder
  // keeps: 1 + 2 = 3 MiB. The second body therefore fails once more than 1.5 MiB of it has to be
  // held.
  options.body_budget = 2 * 1024 * 1024 + 512 * 1024;
  TestServer server(make_handler(probe), options);
  const std::size_t mib = 1024 * 1024;
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(2 * mib) + "\r\n\r\n";
  auto reserved_reaches = [&](std::size_t bytes) {
    // Waits for an exact value and polls each millisecond, since the amount changes as bytes
    // arrive and are given back.
    return eventually([&] { return server.limits().reserved_bytes() == bytes; }, 5s, 1ms);
  };

  // Half the declared body: the server holds what arrived, not what was declared.
  H1Client holder(server.port());
  ASSERT_TRUE(holder.write_raw(head + std::string(mib, 'a')));
  EXPECT_TRUE(reserved_reaches(mib)) << server.limits().reserved_bytes();

  // A whole body no longer fits beside it: refused once its bytes pass the budget.
  H1Client over(server.port());
  ASSERT_TRUE(over.write_raw(head + std::string(2 * mib, 'o')));
  auto refused = over.read_response();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503u);
  EXPECT_TRUE(over.wait_closed(6s));
  // Back to exactly 1 MiB: the refused body has returned all it took, and the holder's share is
  // untouched.
  EXPECT_TRUE(reserved_reaches(mib)) << server.limits().reserved_bytes();

  H1Client small(server.port());
  auto fits = small.request(ClientRequest("POST", "/small", std::string(1000, 's')));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->status, 200u);

  // The missing half brings the holder to its declared 2 MiB, which fits in the budget now that
  // the refused body has let go.
  ASSERT_TRUE(holder.write_raw(std::string(mib, 'a')));
  auto done = holder.read_response();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->status, 200u);

  H1Client later(server.port());
  // This body fits only if the holder's charge has been given back; with 2 MiB still held, just
  // 512 KiB would be left.
  auto whole = later.request(ClientRequest("POST", "/later", std::string(2 * mib, 'b')));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 200u);
  EXPECT_TRUE(reserved_reaches(0)) << server.limits().reserved_bytes();
}

TEST_F(ConnectionTest, IdleConnectionsAreClosed) {
  http::ServerOptions options;
  options.idle_timeout = 300ms;
  TestServer server(make_handler(probe), options);

  H1Client h1(server.port());
  ASSERT_TRUE(h1.request(get("/one")));
  EXPECT_TRUE(h1.wait_closed(5s));

  H2Client h2(server.port());
  ASSERT_TRUE(h2.send(get("/one")));
  EXPECT_TRUE(h2.wait_closed(5s));
  // On HTTP/2 the close is announced with a GOAWAY frame, not just by dropping the connection.
  EXPECT_TRUE(h2.goaway_received());
}

TEST_F(ConnectionTest, SlowHandlerIsNotCutOffByTheIdleTimeout) {
  http::ServerOptions options;
  // The handler takes 50 ms, so a timer that also ran while a request was being served would fire
  // before the answer was ready.
  options.idle_timeout = 20ms;  // shorter than /slow takes
  TestServer server(make_handler(probe), options);
  H2Client h2(server.port());
  auto two = h2.send(get("/slow"));
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->body, "/slow");
  H1Client h1(server.port());
  auto one = h1.request(get("/slow"));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->body, "/slow");
}

TEST_F(ConnectionTest, TakeoverReceivesSocketBufferedBytesAndRequest) {
  TestServer server(make_handler(probe));
  H1Client client(server.port());
  // EARLY follows the blank line in the same write. The request declares no body, so these five
  // bytes belong to whatever takes the connection over.
  ASSERT_TRUE(client.write_raw(
      "GET /upgrade HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nEARLY"));
  auto switched = client.read_response();
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->status, 101u);
  EXPECT_EQ(switched->header("upgrade"), "echo");

  std::string echoed;
  // TCP keeps no message boundaries, so the five bytes may come in pieces; the loop collects them
  // and gives up after ten reads.
  for (int i = 0; i < 10 && echoed.size() < 5; ++i) {
    auto bytes = client.read_raw(64);
    ASSERT_TRUE(bytes) << bytes.error().message;
    echoed += *bytes;
  }
  EXPECT_EQ(echoed, "EARLY");
  // Sent only after the switch, so the echo shows that the socket itself was handed over and not
  // just the buffered bytes.
  ASSERT_TRUE(client.write_raw("ping"));
  auto pong = client.read_raw(64);
  ASSERT_TRUE(pong) << pong.error().message;
  EXPECT_EQ(*pong, "ping");
  // The takeover fills these fields before it starts the echo coroutine, so after the pong they
  // are certain to be set.
  std::lock_guard lock(probe.mutex);
  EXPECT_EQ(probe.taken_target, "/upgrade");
  EXPECT_EQ(probe.taken_buffer, "EARLY");
}

// Returns the highest number in use, not how many are open, because RLIMIT_NOFILE bounds the
// descriptor number. It starts from 2, the last standard stream, and the descriptor used to list
// the directory may be counted as well.
int highest_open_descriptor() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Runs `body` in a child process and returns what it reports: empty when it
// passed, else why it failed. Nothing else runs in the child, so no socket of
// an earlier test can come free there while it counts descriptors.
std::string in_child_process(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  // The child works on its own copy of memory, so changes it makes to the probe never reach the
  // parent; the result has to come back through the pipe as text. Only the forking thread exists
  // in the child, which is why the body must start its own server there.
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(report[0]);
    std::string outcome;
    try {
      // Exceptions are turned into text here, so none can unwind into the child's copy of the test
      // runner.
      outcome = body();
    } catch (const std::exception& e) {
      outcome = std::string("threw: ") + e.what();
    }
    // An empty outcome writes nothing and is told by exit status 0 alone. The exit that follows
    // uses _exit, which skips exit handlers and does not flush output buffers copied from the
    // parent.
    if (!outcome.empty()) (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(outcome.empty() ? 0 : 1);
  }
  ::close(report[1]);
  // The parent has just closed its own write end; while that stayed open, the read below would
  // never see the end of the pipe.
  std::string outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{report[0], POLLIN, 0};
    // Each poll gets only the time that is left, so output in small pieces cannot stretch the
    // limit. A timeout and a failed poll both end here, and the kill keeps the waitpid below from
    // blocking.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      outcome += " (the child ran out of time)";
      break;
    }
    char chunk[512];
    const ssize_t got = ::read(report[0], chunk, sizeof chunk);
    // Zero means that the write end is closed, as it is once the child has exited; what was
    // collected so far is the whole report.
    if (got <= 0) break;
    outcome.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Catches a child that died without a word, for example from a signal. The number shown is the
  // raw wait status: on Linux an exit code of 1 reads as 256.
  if (outcome.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome = "the child ended with status " + std::to_string(status);
  }
  return outcome;
}

// Every free descriptor of the server's process is held, so its accept(2) has
// nothing to return but EMFILE; the queued connection is served once they
// come free, and the server serves on.
TEST_F(ConnectionTest, AcceptingSurvivesDescriptorExhaustion) {
  // Failures are returned as strings because an assertion that failed in the child would not be
  // recorded in the parent's test run.
  const std::string outcome = in_child_process(
      [this]() -> std::string {
        TestServer server(make_handler(probe));
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.open(asio::ip::tcp::v4());  // every descriptor the client needs exists before

        rlimit original{};
        if (getrlimit(RLIMIT_NOFILE, &original) != 0) return "getrlimit failed";
        rlimit squeezed = original;
        // Leaves a few numbers above the highest one in use, which the fillers then take along
        // with any gaps below. Only the soft limit is lowered, so the process may raise it again
        // afterwards.
        squeezed.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 8);
        if (setrlimit(RLIMIT_NOFILE, &squeezed) != 0) return "setrlimit failed";
        std::vector<int> fillers;
        int open_error = 0;
        // The bound is one more than the number of descriptors the limit allows, so the loop ends
        // even if opening never failed; the check after it tells that case apart.
        for (rlim_t i = 0; i <= squeezed.rlim_cur; ++i) {
          int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            open_error = errno;
            break;
          }
          fillers.push_back(fd);
        }
        if (open_error != EMFILE) return "the process never ran out of descriptors";

        // The kernel completes the handshake and queues the request; only the
        // server's accept is starved, and it meets EMFILE and backs off.
        const std::uint64_t shortages_before = http::accept_shortages();
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
        if (ec) return "connect: " + ec.message();
        const std::string request = "GET /survived HTTP/1.1\r\nHost: a\r\n\r\n";
        asio::write(socket, asio::buffer(request), ec);
        if (ec) return "write: " + ec.message();
        if (!eventually([&] { return http::accept_shortages() > shortages_before; })) {
          return "the server's accept never met the shortage";
        }
        // While the server is starved nothing may have been sent back and no handler may have run.
        // The look at available() does not block and takes no bytes from the socket.
        const std::size_t answered_while_exhausted = socket.available(ec);
        if (ec || answered_while_exhausted != 0 || probe.calls.load() != 0) {
          return "the server answered without a descriptor to accept with";
        }

        for (int fd : fillers) ::close(fd);
        if (setrlimit(RLIMIT_NOFILE, &original) != 0) return "restoring the limit failed";

        auto read = [](asio::ip::tcp::socket& s) -> asio::awaitable<std::string> {
          std::string received;
          std::array<char, 4096> data;
          boost::system::error_code error;
          // Stops at the echoed body, which comes after the status line, so both texts checked
          // later are in by then. The connection is kept alive, so reading until it closes would
          // not end here.
          while (received.find("GET /survived") == std::string::npos) {
            auto space = asio::buffer(data);
            std::size_t n =
                co_await s.async_read_some(space, asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
            received.append(data.data(), n);
          }
          co_return received;
        };
        // The queued connection is taken once descriptors come free...
        auto received = run_bounded(io, read(socket), 10s, [&socket] {
          boost::system::error_code ignored;
          socket.close(ignored);
        });
        if (!received || received->find("200 OK") == std::string::npos ||
            received->find("GET /survived") == std::string::npos) {
          return "the queued request was not served: " + received.value_or("(nothing)");
        }
        // ...and new ones are served as before.
        H1Client fresh(server.port());
        auto after = fresh.request(get("/after"));
        if (!after || after->status != 200) return "a later request was not served";
        // Two calls in all, the queued request and the fresh one: neither was lost or handled
        // twice.
        if (probe.calls.load() != 2) return "calls: " + std::to_string(probe.calls.load());
        return {};
      },
      60s);
  // An empty string means success, so a failure prints the reason the child gave.
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace varnhold::test
