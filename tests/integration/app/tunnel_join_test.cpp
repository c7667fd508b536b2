// The tunnelled join end to end: the server's handler behind a test user
// layer, a relay written here (real WebSocket client and TCP connection on
// loopback) and a TLS session server on loopback with a test-CA certificate.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "accounts/cache_sealing.hpp"
#include "app/metrics_handler.hpp"
#include "app/tunnel_handler.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/fake_session_server.hpp"
#include "http/router.hpp"
#include "http/security_headers.hpp"
#include "integration/app/app_fixture.hpp"
#include "integration/app/log_capture.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/loopback_server.hpp"
#include "support/metric_value.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "ws_tunnel/session_join.hpp"

namespace varnhold {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using test::FakeSessionServer;

constexpr std::string_view account_uuid = "0123456789abcdef0123456789abcdef";
constexpr std::string_view test_host = "sessionserver.test";

// resets_after_handshake: relays the session server's records up to its
// Finished (the record after its ChangeCipherSpec, TLS 1.2), then resets the
// connection to Varnhold, so the TLS handshake there completes and the next
// write meets a dead connection. The last message and the reset go out while
// the server's thread is held (see Relay::hold_server), so the reset is
// always there before that write.
enum class RelayMode {
  faithful,
  never_forwards,
  text_in_handshake,
  closes_early,
  resets_after_handshake,
  ignores_close
};

struct RelayOutcome {
  unsigned refused = 0;  // the HTTP status when the switch was refused
  std::optional<std::string> result;
  bool close_received = false;
};

// A relay client: opens the tunnel and relays between it and the session server.
class Relay {
 public:
  // `headers` go with the upgrade request (credentials, Origin).
  Relay(std::uint16_t server_port, std::uint16_t session_port, std::string target,
        RelayMode mode = RelayMode::faithful,
        std::vector<std::pair<std::string, std::string>> headers = {})
      : ws_(io_), upstream_(io_), mode_(mode) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), server_port});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    error_code ec;
    ws_.handshake(response, "127.0.0.1", target, ec);
    if (ec) {
      outcome_.refused = response.result_int();
      return;
    }
    upstream_.connect({asio::ip::make_address("127.0.0.1"), session_port});
    open_ = true;
  }

  bool open() const { return open_; }

  // Called before the last message of resets_after_handshake: stops the
  // server's connection thread and returns what lets it go again.
  std::function<std::function<void()>()> hold_server;

  // Relays until the result line and the close arrive (or `limit` passes).
  RelayOutcome run(std::chrono::milliseconds limit = 10s) {
    if (!open_) return outcome_;
    asio::co_spawn(io_, server_to_upstream(), asio::detached);
    if (mode_ == RelayMode::faithful || mode_ == RelayMode::resets_after_handshake ||
        mode_ == RelayMode::ignores_close) {
      asio::co_spawn(io_, upstream_to_server(), asio::detached);
    }
    io_.run_for(limit);
    return outcome_;
  }

 private:
  asio::awaitable<void> server_to_upstream() {
    error_code ec;
    for (;;) {
      beast::flat_buffer message;
      co_await ws_.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        outcome_.close_received = ec == websocket::error::closed;
        break;
      }
      if (ws_.got_text()) {
        outcome_.result = beast::buffers_to_string(message.data());
        if (mode_ == RelayMode::ignores_close) break;  // stops reading; the connection stays
        continue;                                      // the close message follows
      }
      if (mode_ == RelayMode::text_in_handshake) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(std::string("hello")),
                                 asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (mode_ == RelayMode::closes_early) {
        co_await ws_.async_close(websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (mode_ == RelayMode::faithful || mode_ == RelayMode::resets_after_handshake ||
          mode_ == RelayMode::ignores_close) {
        co_await asio::async_write(upstream_, message.data(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    upstream_.close(ec);
    io_.stop();
  }
  asio::awaitable<void> upstream_to_server() {
    std::array<char, 16384> chunk;
    error_code ec;
    for (;;) {
      auto space = asio::buffer(chunk);
      std::size_t n =
          co_await upstream_.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string_view bytes(chunk.data(), n);
      bool reset = false;
      if (mode_ == RelayMode::resets_after_handshake) {
        records_.append(bytes);
        bytes = whole_records_until_finished(reset);
      }
      std::function<void()> release;
      if (reset && hold_server) release = hold_server();
      ws_.binary(true);
      auto out = asio::buffer(bytes.data(), bytes.size());
      co_await ws_.async_write(out, asio::redirect_error(asio::use_awaitable, ec));
      if (reset) {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);  // with linger 0: a reset, not an orderly end
        if (release) release();
        co_return;
      }
      if (ec) co_return;
    }
  }

  // Takes the complete TLS records from `records_` into `forwarded_`, stopping
  // after the server's Finished (`finished` is set then).
  std::string_view whole_records_until_finished(bool& finished) {
    forwarded_.clear();
    std::size_t at = 0;
    while (records_.size() - at >= 5) {
      const auto type = static_cast<unsigned char>(records_[at]);
      const std::size_t length =
          static_cast<std::size_t>(static_cast<unsigned char>(records_[at + 3]) << 8 |
                                   static_cast<unsigned char>(records_[at + 4]));
      if (records_.size() - at < 5 + length) break;
      forwarded_.append(records_, at, 5 + length);
      at += 5 + length;
      if (seen_change_cipher_spec_) {
        finished = true;
        break;
      }
      seen_change_cipher_spec_ = type == 20;
    }
    records_.erase(0, at);
    return forwarded_;
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  tcp::socket upstream_;
  RelayMode mode_;
  bool open_ = false;
  RelayOutcome outcome_;
  std::string records_;
  std::string forwarded_;
  bool seen_change_cipher_spec_ = false;
};

// The caller every request is made as (the real authentication layer is
// tested with the local API).
http::Layer as_user(User user) {
  return [user](http::Request& request, const http::Handler& next) {
    request.extensions.insert(user);
    return next(request);
  };
}

asio::awaitable<std::optional<UsersStore>> load_users(std::filesystem::path path) {
  std::ostringstream ignored;
  Result<UsersStore> users = co_await UsersStore::load(std::move(path), ignored);
  if (!users) co_return std::nullopt;
  co_return std::move(*users);
}

AppState make_state(const test::TempDir& dir) {
  asio::io_context io;
  std::optional<UsersStore> users;
  asio::co_spawn(
      io, load_users(dir.path() / "users.toml"),
      [&](std::exception_ptr, std::optional<UsersStore> loaded) { users = std::move(loaded); });
  io.run();
  if (!users) throw std::runtime_error("users store did not load");
  return AppState{.users = std::move(*users),
                  .accounts = AccountsStore(dir.path() / "accounts_cache.json"),
                  .http_client = nullptr};
}

User test_user() {
  User user;
  user.username = "alice";
  user.uuids = {std::string(account_uuid)};
  return user;
}

struct TunnelFixture : ::testing::Test {
  test::TestCa ca;
  FakeSessionServer session{ca};
  test::TempDir dir;
  AppState state = make_state(dir);
  std::unique_ptr<test::TestServer> server;
  User user = test_user();
  // The executor of the last connection that reached the handler.
  std::shared_ptr<std::optional<asio::any_io_executor>> connection =
      std::make_shared<std::optional<asio::any_io_executor>>();

  void start(Settings settings = {}, std::string_view host = test_host) {
    settings.session_server_host = std::string(host);
    if (settings.session_server_roots_pem.empty()) {
      settings.session_server_roots_pem = ca.certificate_pem();
    }
    state.settings = std::make_shared<const Settings>(std::move(settings));
    AccessTokenSource tokens =
        [](std::string uuid, RenewalCause) -> asio::awaitable<Result<std::optional<std::string>>> {
      if (uuid == account_uuid) co_return std::optional<std::string>("secret-token");
      co_return std::optional<std::string>();
    };
    http::Handler handler = tunnel_handler(state, tokens);
    http::Handler noting =
        [handler, seen = connection](http::Request& request) -> asio::awaitable<http::Response> {
      *seen = co_await asio::this_coro::executor;
      auto answer = handler(request);
      co_return co_await std::move(answer);
    };
    http::Router api;
    api.get("/authenticate", std::move(noting)).layer(as_user(user));
    http::Router root;
    root.nest("/api", std::move(api));
    root.layer(http::security_headers(state.settings->avatar_origin));
    server = std::make_unique<test::TestServer>(root.into_handler());
  }
  // Blocks the thread of the last connection's executor until the returned
  // function is called.
  std::function<void()> hold_connection_thread() {
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::future<void> running = entered->get_future();
    std::shared_future<void> released = release->get_future().share();
    asio::post(connection->value(), [entered, released] {
      entered->set_value();
      released.wait();
    });
    running.wait();
    return [release] { release->set_value(); };
  }
  // A tunnel still running when its io_context is destroyed would keep its
  // coroutine (the stream holds the waiting read's handler); the relays of a
  // test are gone by now, so every tunnel ends on its own.
  void TearDown() override { EXPECT_TRUE(permits_released()); }

  // The client sees the result and the close before the server's tunnel task
  // has returned and given its permits back; wait for that (5 s at most).
  bool permits_released() {
    return test::eventually(
        [&] {
          return state.tunnel_slots->available() == tunnel_slot_count &&
                 state.user_tunnels->for_user(user.username)->available() == 1;
        },
        5s);
  }
  static std::string target(std::string_view uuid, std::string_view server_id) {
    return "/api/authenticate?uuid=" + std::string(uuid) + "&server_id=" + std::string(server_id);
  }
};

TEST_F(TunnelFixture, JoinsThroughTheRelayWithTheExactRequest) {
  start();
  std::string server_id = "a%22b%5Cc%2F%C3%A9";  // a"b\c/é
  Relay relay(server->port(), session.port(),
              target("01234567-89AB-CDEF-0123-456789ABCDEF", server_id));
  ASSERT_TRUE(relay.open());
  RelayOutcome outcome = relay.run();
  EXPECT_EQ(outcome.result, "VARNHOLD/1 OK");
  EXPECT_TRUE(outcome.close_received);
  auto requests = session.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string body =
      R"({"accessToken":"secret-token","selectedProfile":"0123456789abcdef0123456789abcdef",)"
      R"("serverId":"a\"b\\c/é"})";
  EXPECT_EQ(requests[0],
            "POST /session/minecraft/join HTTP/1.1\r\nHost: sessionserver.test\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(TunnelFixture, ResultLineFollowsTheSessionServersReply) {
  start();
  struct Case {
    std::string reply;
    bool close_notify;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", true, "VARNHOLD/1 OK"},
      {"HTTP/1.0   204\r\n\r\n", true, "VARNHOLD/1 OK"},
      {"HTTP/1.1 200 OK\r\n\r\n", true, "VARNHOLD/1 ERROR status"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", true, "VARNHOLD/1 ERROR status"},
      {"HTTP/2 204\r\n\r\n", true, "VARNHOLD/1 ERROR status"},
      {"HTTP/1.1 204 No Content", true, "VARNHOLD/1 ERROR status"},
      {"HTTP/1.1 204 No Content\r\n\r\n" + std::string(65536, 'x'), true, "VARNHOLD/1 ERROR read"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(permits_released());
    session.answer(c.reply, c.close_notify);
    Relay relay(server->port(), session.port(), target(account_uuid, "abc"));
    ASSERT_TRUE(relay.open());
    EXPECT_EQ(relay.run().result, c.expected) << c.reply.substr(0, 40);
  }
}

// The session server cuts the connection without its close notification; a
// faithful relay keeps the WebSocket open, so the reply never completes.
TEST_F(TunnelFixture, CutWithoutCloseNotifyNeverCompletesTheReply) {
  Settings settings;
  settings.tunnel_read_limit = 500ms;
  start(settings);
  session.answer("HTTP/1.1 204 No Content\r\n\r\n", false);
  Relay relay(server->port(), session.port(), target(account_uuid, "abc"));
  ASSERT_TRUE(relay.open());
  EXPECT_EQ(relay.run().result, "VARNHOLD/1 ERROR timeout");
}

TEST_F(TunnelFixture, RelayThatNeverForwardsGetsTimeout) {
  Settings settings;
  settings.tunnel_handshake_limit = 300ms;
  start(settings);
  Relay relay(server->port(), session.port(), target(account_uuid, "abc"),
              RelayMode::never_forwards);
  ASSERT_TRUE(relay.open());
  RelayOutcome outcome = relay.run();
  EXPECT_EQ(outcome.result, "VARNHOLD/1 ERROR timeout");
  EXPECT_TRUE(outcome.close_received);
}

// A relay that floods pings and never reads blocks the WebSocket layer's pong
// writes, and every write after them (the result line too); the hard limit
// closes the connection anyway and the user's next tunnel is admitted.
TEST_F(TunnelFixture, PingFloodThatNeverReadsEndsAtTheHardLimit) {
  Settings settings;
  settings.tunnel_handshake_limit = 300ms;
  settings.tunnel_hard_limit = 1500ms;
  start(settings);
  test::H1Client flood(server->port(), 2s);
  ASSERT_TRUE(flood.write_raw("GET " + target(account_uuid, "abc") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto switched = flood.read_response();
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 101u);
  // Masked pings with 125-byte payloads, a thousand per write.
  std::string ping = {'\x89', static_cast<char>(0x80 | 125), 0, 0, 0, 0};
  ping += std::string(125, 'p');
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += ping;
  const auto flood_until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() < flood_until; ++i) {
    if (!flood.write_raw(batch)) break;  // the server stopped reading
  }
  EXPECT_TRUE(permits_released());
  flood.close();

  Relay next(server->port(), session.port(), target(account_uuid, "abc"));
  ASSERT_TRUE(next.open());
  EXPECT_EQ(next.run().result, "VARNHOLD/1 OK");
}

// The connection dies between the handshake and the join request: the write
// step only queues the request, the flush step meets the dead connection and
// says so ("flush error:"); the result is the write error, recorded in the
// operator log (the relay that would read the line is gone).
TEST_F(TunnelFixture, ConnectionLostAfterTheHandshakeIsAFlushError) {
  start();
  session.limit_to_tls12();
  test::LogCapture log;
  testing::internal::CaptureStderr();
  Relay relay(server->port(), session.port(), target(account_uuid, "abc"),
              RelayMode::resets_after_handshake);
  ASSERT_TRUE(relay.open());
  relay.hold_server = [this] { return hold_connection_thread(); };
  RelayOutcome outcome = relay.run();
  ASSERT_TRUE(log.wait_for(1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.result, std::nullopt);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      R"(tunnel-result user=alice account="" result="VARNHOLD/1 ERROR write" duration=)"))
      << lines[0];
  EXPECT_NE(err.find("flush error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("write error: "), std::string::npos) << err;
  EXPECT_TRUE(session.requests().empty());
}

TEST_F(TunnelFixture, TextMessageDuringHandshakeFailsIt) {
  start();
  testing::internal::CaptureStderr();
  Relay relay(server->port(), session.port(), target(account_uuid, "abc"),
              RelayMode::text_in_handshake);
  ASSERT_TRUE(relay.open());
  RelayOutcome outcome = relay.run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.result, "VARNHOLD/1 ERROR handshake");
  EXPECT_NE(err.find("tls connect error: text frames are not valid tunnel data\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

TEST_F(TunnelFixture, UntrustedSessionServerFailsTheHandshake) {
  test::TestCa other;
  Settings settings;
  settings.session_server_roots_pem = other.certificate_pem();
  start(settings);
  testing::internal::CaptureStderr();
  Relay relay(server->port(), session.port(), target(account_uuid, "abc"));
  ASSERT_TRUE(relay.open());
  RelayOutcome outcome = relay.run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.result, "VARNHOLD/1 ERROR handshake");
  EXPECT_NE(err.find("tls connect error: "), std::string::npos);
  EXPECT_TRUE(session.requests().empty());
}

// A certificate for "session*.mc.test" does not name sessionserver.mc.test;
// a whole-label wildcard does.
TEST_F(TunnelFixture, PartialWildcardCertificateFailsTheHandshake) {
  start({}, "sessionserver.mc.test");
  struct Case {
    std::string name;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"session*.mc.test", "VARNHOLD/1 ERROR handshake"},
                                         {"*server.mc.test", "VARNHOLD/1 ERROR handshake"},
                                         {"*.mc.test", "VARNHOLD/1 OK"}}) {
    ASSERT_TRUE(permits_released());
    FakeSessionServer other(ca, {c.name});
    testing::internal::CaptureStderr();
    Relay relay(server->port(), other.port(), target(account_uuid, "abc"));
    ASSERT_TRUE(relay.open());
    EXPECT_EQ(relay.run().result, c.expected) << c.name;
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(TunnelFixture, EarlyCloseReleasesThePermits) {
  start();
  {
    Relay relay(server->port(), session.port(), target(account_uuid, "abc"),
                RelayMode::closes_early);
    ASSERT_TRUE(relay.open());
    EXPECT_EQ(relay.run(3s).result, std::nullopt);
  }
  // The tunnel ends on its own; then the user is admitted again.
  EXPECT_TRUE(permits_released());
  Relay next(server->port(), session.port(), target(account_uuid, "abc"));
  ASSERT_TRUE(next.open());
  EXPECT_EQ(next.run().result, "VARNHOLD/1 OK");
}

// The permits go back once the result line and the close message are out: a
// relay that never answers the close does not keep its user's next join
// waiting for the close to time out.
TEST_F(TunnelFixture, RelayThatNeverAnswersTheCloseHoldsNoPermit) {
  start();
  Relay silent(server->port(), session.port(), target(account_uuid, "abc"),
               RelayMode::ignores_close);
  ASSERT_TRUE(silent.open());
  EXPECT_EQ(silent.run().result, "VARNHOLD/1 OK");
  // The silent relay's connection is still open and unread here.
  EXPECT_TRUE(test::eventually(
      [&] {
        return state.tunnel_slots->available() == tunnel_slot_count &&
               state.user_tunnels->for_user(user.username)->available() == 1;
      },
      1s));
  Relay next(server->port(), session.port(), target(account_uuid, "abc"));
  ASSERT_TRUE(next.open()) << "refused with " << next.run().refused;
  EXPECT_EQ(next.run().result, "VARNHOLD/1 OK");
}

TEST_F(TunnelFixture, AdmissionChecksInOrder) {
  start();
  struct Case {
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {target("not-a-uuid", "abc"), 404},
      {target("ffffffffffffffffffffffffffffffff", "abc"), 404},  // not in the user's list
      {target(account_uuid, ""), 400},
      {target(account_uuid, std::string(129, 'a')), 400},
      {"/api/authenticate?uuid=" + std::string(account_uuid), 400},
  };
  for (const Case& c : cases) {
    Relay relay(server->port(), session.port(), c.target);
    EXPECT_FALSE(relay.open());
    EXPECT_EQ(relay.run().refused, c.status) << c.target;
  }
  Relay longest(server->port(), session.port(), target(account_uuid, std::string(128, 'a')));
  ASSERT_TRUE(longest.open());
  EXPECT_EQ(longest.run().result, "VARNHOLD/1 OK");
}

TEST_F(TunnelFixture, OneTunnelPerUserAndSixtyFourInAll) {
  start();
  Relay first(server->port(), session.port(), target(account_uuid, "abc"),
              RelayMode::never_forwards);
  ASSERT_TRUE(first.open());
  // The gauge of open tunnels reads the same slots.
  wire_metrics(state, nullptr);
  const std::string tunnels_open = "varnhold_tunnels_open";
  EXPECT_EQ(test::metric_value(*state.metrics, tunnels_open), 1);
  Relay second(server->port(), session.port(), target(account_uuid, "abc"));
  EXPECT_EQ(second.run().refused, 429u);
  const std::string session_cap = R"(varnhold_refusals_total{cause="session_cap"})";
  EXPECT_EQ(test::metric_value(*state.metrics, session_cap), 1);

  // Hold every other slot: a bad server_id still gets 400, a good request 429.
  std::vector<Semaphore::Permit> held;
  while (auto permit = state.tunnel_slots->try_acquire()) held.push_back(std::move(*permit));
  EXPECT_EQ(held.size(), tunnel_slot_count - 1);
  EXPECT_EQ(test::metric_value(*state.metrics, tunnels_open),
            static_cast<double>(tunnel_slot_count));
  Relay bad(server->port(), session.port(), target(account_uuid, ""));
  EXPECT_EQ(bad.run().refused, 400u);
  // A request refused for something else is no refusal by the cap.
  EXPECT_EQ(test::metric_value(*state.metrics, session_cap), 1);
  held.clear();
}

TEST_F(TunnelFixture, UpgradeChecksInOrder) {
  start();
  test::H1Client h1(server->port());
  std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}};
  struct Case {
    std::string method;
    std::size_t drop;  // header left out (good.size() for none)
    std::string version;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", 0, "13", 400, "Connection header did not include 'upgrade'"},
      {"GET", 1, "13", 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", 2, "13", 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", 4, "8", 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"HEAD", 4, "13", 405, ""},
  };
  for (const Case& c : cases) {
    test::ClientRequest request(c.method, target(account_uuid, "abc"));
    for (std::size_t i = 0; i < good.size(); ++i) {
      if (i == c.drop) continue;
      request.headers.push_back(good[i]);
      if (i == 3) request.headers.back().second = c.version;
    }
    auto response = h1.request(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status) << c.body;
    EXPECT_EQ(response->body, c.body);
    EXPECT_TRUE(response->header("content-security-policy"));
  }
  test::H2Client h2(server->port());
  auto response = h2.send(test::get(target(account_uuid, "abc")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 405u);
  EXPECT_EQ(response->body, "Request method must be `CONNECT`");
  auto head = h2.send(test::ClientRequest("HEAD", target(account_uuid, "abc")));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405u);
  EXPECT_EQ(head->body, "");
}

// HTTP/1.0 has no protocol switch: an upgrade request that is otherwise
// complete gets 426 and opens no tunnel.
TEST_F(TunnelFixture, UpgradeOverHttp10Is426) {
  start();
  test::H1Client h1(server->port());
  ASSERT_TRUE(h1.write_raw("GET " + target(account_uuid, "abc") +
                           " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto response = h1.read_response();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 426u);
  EXPECT_EQ(response->body,
            "WebSocket request couldn't be upgraded since no upgrade state was present");
  EXPECT_TRUE(response->header("content-security-policy"));
  EXPECT_TRUE(session.requests().empty());
}

}  // namespace
}  // namespace varnhold

namespace varnhold {
namespace {

// Wrong arguments stop the program before it connects anywhere: status 1,
// the reason, then the usage text.
TEST(ReferenceRelay, WrongArgumentsExitWithTheReason) {
  auto relay = std::filesystem::path(VARNHOLD_SERVER_BINARY).parent_path() / "varnhold-relay";
  ASSERT_TRUE(std::filesystem::exists(relay)) << "build the varnhold-relay target: " << relay;
  test::TempDir dir;
  dir.write("key.txt", "any-key\n");
  const std::string key_file = (dir.path() / "key.txt").string();
  const std::vector<std::string> base = {
      "--server", "http://127.0.0.1:1", "--uuid", std::string(account_uuid), "--server-id", "abc"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {with({"--api-key-file", key_file, "--verbose"}), "unknown argument --verbose"},
      {with({"--api-key-file", key_file, "--listen", "127.0.0.1:1"}), "unknown argument --listen"},
      {with({"--api-key-file", key_file, "--server-id", "again"}), "--server-id given twice"},
      {with({"--api-key-file", key_file, "--api-key-file", key_file}),
       "--api-key-file given twice"},
      {with({"--api-key", "AdminKey"}), "the API key is not taken from the command line"},
      {{"--server", "http://::1:8080", "--uuid", std::string(account_uuid), "--server-id", "abc",
        "--api-key-file", key_file},
       "--server must be https://HOST[:PORT] or http://HOST[:PORT], not http://::1:8080"},
      {{"serve", "--listen", "127.0.0.1:0", "--server", "http://127.0.0.1:1", "--uuid", "u",
        "--api-key-file", key_file},
       "unknown argument --uuid"},
      {{"--server", "http://127.0.0.1:1", "--uuid", "Steve", "--server-id", "abc", "--api-key-file",
        key_file},
       R"(--uuid must be an account UUID, got "Steve")"},
  };
  for (const Case& c : cases) {
    test::Process process(relay, c.args, dir.path());
    EXPECT_EQ(process.wait_exit(10s), 1) << c.reason;
    EXPECT_EQ(process.out(), "") << c.reason;
    EXPECT_TRUE(
        process.err().starts_with("varnhold-relay: " + c.reason + "\nUsage: varnhold-relay"))
        << process.err();
  }
}

TEST_F(TunnelFixture, ReferenceRelayPrintsTheLineAndExitsWithItsStatus) {
  start();
  auto relay = std::filesystem::path(VARNHOLD_SERVER_BINARY).parent_path() / "varnhold-relay";
  ASSERT_TRUE(std::filesystem::exists(relay)) << "build the varnhold-relay target: " << relay;
  auto key_file = dir.path() / "key.txt";
  std::ofstream(key_file) << "any-key\n";
  auto run_relay = [&](std::string uuid) {
    return std::make_unique<test::Process>(
        relay,
        std::vector<std::string>{"--server", "http://127.0.0.1:" + std::to_string(server->port()),
                                 "--uuid", uuid, "--server-id", "abc", "--session-server",
                                 "127.0.0.1:" + std::to_string(session.port()), "--api-key-file",
                                 key_file.string()},
        dir.path());
  };
  struct Case {
    std::string reply;
    std::string uuid;
    int status;
    std::string out;
  };
  // A sentence in the Node package's words; a result line ends it.
  const std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", std::string(account_uuid), 0,
       "Varnhold joined the server: the session server accepted the join (VARNHOLD/1 OK)\n"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", std::string(account_uuid), 1,
       "Varnhold could not join the server: the session server refused the join "
       "(VARNHOLD/1 ERROR status)\n"},
      {"", "ffffffffffffffffffffffffffffffff", 2,
       "Varnhold refused the join (HTTP 404): this API key may not use the account, or the "
       "server does not hold it\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(permits_released());
    session.answer(c.reply);
    auto process = run_relay(c.uuid);
    EXPECT_EQ(process->wait_exit(10s), c.status) << process->err();
    EXPECT_EQ(process->out(), c.out);
  }
}

// Minecraft's server hashes are signed: half of them start with '-'. The real
// program passes one through as it came, given as the next argument or after
// '=', and even when it reads like one of the relay's own flags.
TEST_F(TunnelFixture, ReferenceRelayTakesAServerHashThatStartsWithADash) {
  start();
  auto relay = std::filesystem::path(VARNHOLD_SERVER_BINARY).parent_path() / "varnhold-relay";
  auto key_file = dir.path() / "key.txt";
  std::ofstream(key_file) << "any-key\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--server-id", "-6ad7a6e8d4b2f6c3"}, "-6ad7a6e8d4b2f6c3"},
      {{"--server-id=-1f2e3d"}, "-1f2e3d"},
      {{"--server-id", "--help"}, "--help"},
      {{"--server-id", "-h"}, "-h"},
  };
  for (const auto& [given, server_id] : cases) {
    SCOPED_TRACE(server_id);
    ASSERT_TRUE(permits_released());
    session.answer("HTTP/1.1 204 No Content\r\n\r\n");
    std::vector<std::string> args = {
        "--server",         "http://127.0.0.1:" + std::to_string(server->port()),
        "--uuid",           std::string(account_uuid),
        "--session-server", "127.0.0.1:" + std::to_string(session.port()),
        "--api-key-file",   key_file.string()};
    args.insert(args.end(), given.begin(), given.end());
    const auto before = session.requests().size();
    test::Process process(relay, args, dir.path());
    EXPECT_EQ(process.wait_exit(10s), 0) << process.err();
    EXPECT_EQ(process.out(),
              "Varnhold joined the server: the session server accepted the join (VARNHOLD/1 OK)\n");
    const auto requests = session.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().ends_with(R"("serverId":")" + server_id + "\"}"))
        << requests.back();
  }
}

// A session server that refuses connections: the relay says so at once, with
// the cause, and closes the tunnel, so the server ends the join and gives the
// permits back without waiting for its 10-second handshake limit.
TEST_F(TunnelFixture, ReferenceRelayReportsARefusingSessionServerAtOnce) {
  start();
  auto relay = std::filesystem::path(VARNHOLD_SERVER_BINARY).parent_path() / "varnhold-relay";
  auto key_file = dir.path() / "key.txt";
  std::ofstream(key_file) << "any-key\n";
  const std::uint16_t refusing = test::unused_loopback_port();
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  test::Process process(
      relay,
      {"--server", "http://127.0.0.1:" + std::to_string(server->port()), "--uuid",
       std::string(account_uuid), "--server-id", "abc", "--session-server",
       "127.0.0.1:" + std::to_string(refusing), "--api-key-file", key_file.string()},
      dir.path());
  EXPECT_EQ(process.wait_exit(10s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(process.out(), "");
  EXPECT_EQ(process.err(), "varnhold-relay: cannot reach the session server at 127.0.0.1:" +
                               std::to_string(refusing) + ": Connection refused\n");
  EXPECT_TRUE(test::eventually(
      [&] {
        return state.tunnel_slots->available() == tunnel_slot_count &&
               state.user_tunnels->for_user(user.username)->available() == 1;
      },
      1s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tls connect error: "), std::string::npos) << err;
  EXPECT_TRUE(session.requests().empty());
}

// Varnhold opens one tunnel per user at a time: one-shot relays of one key
// started together take turns on its 429 and all join; --no-wait fails at once.
TEST_F(TunnelFixture, OneShotRelaysOfOneKeyTakeTurns) {
  start();
  auto relay = std::filesystem::path(VARNHOLD_SERVER_BINARY).parent_path() / "varnhold-relay";
  auto key_file = dir.path() / "key.txt";
  std::ofstream(key_file) << "any-key\n";
  auto run_relay = [&](bool wait) {
    std::vector<std::string> args = {
        "--server",         "http://127.0.0.1:" + std::to_string(server->port()),
        "--uuid",           std::string(account_uuid),
        "--server-id",      "abc",
        "--session-server", "127.0.0.1:" + std::to_string(session.port()),
        "--api-key-file",   key_file.string()};
    if (!wait) args.push_back("--no-wait");
    return std::make_unique<test::Process>(relay, args, dir.path());
  };
  const std::string joined =
      "Varnhold joined the server: the session server accepted the join (VARNHOLD/1 OK)\n";
  // Every join holds the key's tunnel for a while.
  session.hold(1, 400ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<test::Process>> relays;
    for (int i = 0; i < 3; ++i) relays.push_back(run_relay(true));
    for (auto& process : relays) {
      EXPECT_EQ(process->wait_exit(20s), 0) << process->out() << process->err();
      EXPECT_EQ(process->out(), joined);
    }
    ASSERT_TRUE(permits_released());
  }
  EXPECT_EQ(session.joins(), 6u);

  session.hold(1, 1500ms);
  auto first = run_relay(false);
  // The first holds the key's tunnel while the second asks.
  ASSERT_TRUE(test::eventually(
      [&] { return state.user_tunnels->for_user(user.username)->available() == 0; }, 5s));
  auto second = run_relay(false);
  EXPECT_EQ(second->wait_exit(10s), 2) << second->err();
  EXPECT_EQ(second->out(),
            "Varnhold refused the join (HTTP 429): this API key already has a join open, or the "
            "server has too many open\n");
  EXPECT_EQ(first->wait_exit(10s), 0) << first->err();
  session.answer_at_once();
}

// --help and -h print the whole usage on standard output and exit 0.
TEST(ReferenceRelay, HelpPrintsTheWholeUsage) {
  auto relay = std::filesystem::path(VARNHOLD_SERVER_BINARY).parent_path() / "varnhold-relay";
  test::TempDir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"serve", "--help"}}) {
    test::Process process(relay, args, dir.path());
    EXPECT_EQ(process.wait_exit(10s), 0) << args.back();
    EXPECT_EQ(process.err(), "");
    const std::string& out = process.out();
    EXPECT_TRUE(out.starts_with("Usage: varnhold-relay --server URL --uuid UUID")) << out;
    for (const char* part :
         {"https://HOST[:PORT]", "http://HOST[:PORT]", "--ca-file FILE", "--insecure-http",
          "--api-key-file FILE", "VARNHOLD_API_KEY", "--session-server HOST:PORT", "--uuid UUID",
          "--server-id HASH", "--listen HOST:PORT", "--token-file FILE", "--max-connections N",
          "--max-waiting-joins N", "--no-wait", "--version", "-h, --help", "Exit status"}) {
      EXPECT_NE(out.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
}  // namespace varnhold

namespace varnhold {
namespace {

// The whole route table: the real authentication layer in front of the
// tunnel and the real token source behind it (the account store, renewing
// through the sign-in services when a token has expired).
struct RoutedTunnel : ::testing::Test {
  static constexpr std::string_view stale_account = "5ca1e5ca1e5ca1e5ca1e5ca1e5ca1e00";

  test::FakeServices services;
  FakeSessionServer session{services.ca};
  test::TestApp app{users(), accounts(), [this](AppState& state) {
                      Settings settings = services.settings;
                      settings.session_server_host = std::string(test_host);
                      settings.session_server_roots_pem = services.ca.certificate_pem();
                      state.settings = std::make_shared<const Settings>(std::move(settings));
                      state.http_client = services.client;
                    }};

  static std::vector<test::UserEntry> users() {
    auto entries = test::default_users();
    entries[1].uuids.push_back(std::string(stale_account));
    return entries;
  }
  // bob's own account holds a Minecraft token valid until 2100; the stale one
  // has nothing left that has not expired.
  static std::vector<CachedAccount> accounts() {
    CachedAccount fresh = test::account_record(test::bob_account, "Bob");
    fresh.mca.expires_at = 4102444800;
    fresh.mca.data.access_token = "bob-minecraft-token";
    return {fresh, test::account_record(std::string(stale_account), "Stale")};
  }
  static std::string target(std::string_view uuid) {
    return "/api/authenticate?uuid=" + std::string(uuid) + "&server_id=abc";
  }
  bool permits_released() {
    return test::eventually(
        [&] { return app.state().tunnel_slots->available() == tunnel_slot_count; }, 5s);
  }
};

TEST_F(RoutedTunnel, NoUpgradeWithoutCredentials) {
  const std::vector<std::pair<std::string, test::Headers>> cases = {
      {"none", {}},
      {"unknown key", {test::bearer("Unknown" + std::string(33, 'u'))}},
      {"unknown session", {test::cookie("NoSuchSession" + std::string(35, 'x'))}},
  };
  for (const auto& [name, headers] : cases) {
    Relay relay(app.port(), session.port(), target(test::bob_account), RelayMode::faithful,
                headers);
    EXPECT_FALSE(relay.open()) << name;
    EXPECT_EQ(relay.run().refused, 401u) << name;
  }
  EXPECT_TRUE(session.requests().empty());
  EXPECT_TRUE(permits_released());
}

TEST_F(RoutedTunnel, SessionCookieTunnelJoinsWithTheStoredToken) {
  Relay relay(app.port(), session.port(), target(test::bob_account), RelayMode::faithful,
              {test::cookie(app.session_for("bob"))});
  ASSERT_TRUE(relay.open());
  RelayOutcome outcome = relay.run();
  EXPECT_EQ(outcome.result, "VARNHOLD/1 OK");
  EXPECT_TRUE(outcome.close_received);
  auto requests = session.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"({"accessToken":"bob-minecraft-token","selectedProfile":")" +
                             test::bob_account + R"(","serverId":"abc"})"),
            std::string::npos)
      << requests[0];
  EXPECT_TRUE(permits_released());
}

// The expired account cannot be renewed (the Microsoft token endpoint refuses
// its refresh token): 500 before any switch, and no permit is kept.
TEST_F(RoutedTunnel, TokenThatCannotBeRenewedIs500) {
  services.server.on("POST", "/oauth20_token.srf", [](const test::RecordedRequest&) {
    return test::json_response(
        400, R"({"error":"invalid_grant","error_description":"The refresh token has expired."})");
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    Relay relay(app.port(), session.port(), target(stale_account), RelayMode::faithful,
                {test::bearer(test::bob_key)});
    EXPECT_FALSE(relay.open());
    EXPECT_EQ(relay.run().refused, 500u) << "attempt " << attempt;
  }
  EXPECT_TRUE(session.requests().empty());
  EXPECT_TRUE(permits_released());

  Relay fresh(app.port(), session.port(), target(test::bob_account), RelayMode::faithful,
              {test::bearer(test::bob_key)});
  ASSERT_TRUE(fresh.open());
  EXPECT_EQ(fresh.run().result, "VARNHOLD/1 OK");
}

// The account cache sealed end to end: the first start with a key seals the
// clear file, a second start reads the sealed file, and an expired account is
// renewed through the sign-in services and joins through the tunnel. Memory
// holds the clear tokens; the file never shows one.
struct SealedCacheTunnel : ::testing::Test {
  static constexpr std::string_view stale_account = RoutedTunnel::stale_account;

  static std::shared_ptr<const SealKey> make_key() {
    SealKey::Bytes bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x90 ^ i);
    return std::make_shared<const SealKey>(bytes);
  }
  // Tokens that occur nowhere else in the file.
  static std::vector<CachedAccount> accounts() {
    CachedAccount fresh = test::account_record(test::bob_account, "Bob");
    fresh.msa.data.access_token = "BobMsaAccessToken";
    fresh.msa.data.refresh_token = "BobMsaRefreshToken";
    fresh.xbl.data.token = "BobXboxUserToken";
    fresh.mca.expires_at = 4102444800;
    fresh.mca.data.access_token = "BobMinecraftToken";
    CachedAccount stale = test::account_record(std::string(stale_account), "Stale");
    stale.msa.data.access_token = "StaleMsaAccessToken";
    stale.msa.data.refresh_token = "StaleMsaRefreshToken";
    stale.xbl.data.token = "StaleXboxUserToken";
    stale.mca.data.access_token = "StaleMinecraftToken";
    return {fresh, stale};
  }
  static const std::vector<std::string>& all_tokens() {
    static const std::vector<std::string> tokens = {"BobMsaAccessToken",
                                                    "BobMsaRefreshToken",
                                                    "BobXboxUserToken",
                                                    "BobMinecraftToken",
                                                    "StaleMsaAccessToken",
                                                    "StaleMsaRefreshToken",
                                                    "StaleXboxUserToken",
                                                    "StaleMinecraftToken",
                                                    "ms-renewed",
                                                    "rt-renewed",
                                                    "xbl-new",
                                                    "RenewedMinecraftToken"};
    return tokens;
  }
  static void expect_no_clear_token(const std::string& text) {
    for (const std::string& token : all_tokens()) {
      EXPECT_EQ(text.find(token), std::string::npos) << token << " in " << text;
    }
  }

  CacheSealing sealing{make_key(), nullptr, false};
  std::filesystem::path cache_path;
  std::string first_start_file;
  test::FakeServices services;
  FakeSessionServer session{services.ca};
  test::TestApp app{RoutedTunnel::users(), accounts(), [this](AppState& state) {
                      Settings settings = services.settings;
                      settings.session_server_host = std::string(test_host);
                      settings.session_server_roots_pem = services.ca.certificate_pem();
                      state.settings = std::make_shared<const Settings>(std::move(settings));
                      state.http_client = services.client;
                      // The fixture wrote the clear file; start twice with the key.
                      cache_path = state.accounts.path();
                      auto first = test::run_async(AccountsStore::load(cache_path, sealing));
                      if (!first) throw std::runtime_error(first.error().message);
                      first_start_file = test::read_file(cache_path);
                      auto second = test::run_async(AccountsStore::load(cache_path, sealing));
                      if (!second) throw std::runtime_error(second.error().message);
                      state.accounts = std::move(*second);
                    }};
};

TEST_F(SealedCacheTunnel, SealsRestartsRenewsAndJoins) {
  // Sealed on the first start; the second start read it and wrote nothing.
  expect_no_clear_token(first_start_file);
  EXPECT_NE(first_start_file.find(R"("name":"Stale")"), std::string::npos);
  EXPECT_EQ(test::read_file(cache_path), first_start_file);
  EXPECT_EQ(app.state().accounts.write_count(), 0u);

  services.script_chain(std::string(stale_account), "RenewedMinecraftToken", "Stale");
  Relay relay(app.port(), session.port(),
              "/api/authenticate?uuid=" + std::string(stale_account) + "&server_id=abc",
              RelayMode::faithful, {test::bearer(test::bob_key)});
  ASSERT_TRUE(relay.open());
  EXPECT_EQ(relay.run().result, "VARNHOLD/1 OK");
  auto requests = session.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"({"accessToken":"RenewedMinecraftToken","selectedProfile":")" +
                             std::string(stale_account) + R"(","serverId":"abc"})"),
            std::string::npos)
      << requests[0];
  // The renewal went to the services with the clear refresh token.
  bool refreshed_with_clear_token = false;
  for (const auto& request : services.server.requests()) {
    if (request.body.find("StaleMsaRefreshToken") != std::string::npos) {
      refreshed_with_clear_token = true;
    }
    EXPECT_EQ(request.body.find("vh1:"), std::string::npos);
  }
  EXPECT_TRUE(refreshed_with_clear_token);

  // The renewal was written sealed: one write, no token in clear, and the
  // next start with the key reads the renewed tokens.
  EXPECT_EQ(app.state().accounts.write_count(), 1u);
  const std::string renewed_file = test::read_file(cache_path);
  expect_no_clear_token(renewed_file);
  auto restarted = test::run_async(AccountsStore::load(cache_path, sealing));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message;
  auto stale = restarted->find(stale_account);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->mca.data.access_token, "RenewedMinecraftToken");
  EXPECT_EQ(stale->msa.data.refresh_token, "rt-renewed");
  EXPECT_EQ(stale->xbl.data.token, "xbl-new");
  EXPECT_EQ(restarted->find(test::bob_account)->mca.data.access_token, "BobMinecraftToken");
  // Without the key the renewed file is refused.
  EXPECT_FALSE(test::run_async(AccountsStore::load(cache_path, {})).has_value());
}

TEST(ReferenceRelay, VersionPrintsOneLine) {
  auto relay = std::filesystem::path(VARNHOLD_SERVER_BINARY).parent_path() / "varnhold-relay";
  test::TempDir dir;
  test::Process process(relay, {"--version"}, dir.path());
  EXPECT_EQ(process.wait_exit(10s), 0);
  EXPECT_EQ(process.err(), "");
  EXPECT_TRUE(process.out().starts_with("varnhold-relay ")) << process.out();
  EXPECT_EQ(std::count(process.out().begin(), process.out().end(), '\n'), 1) << process.out();
}

}  // namespace
}  // namespace varnhold
