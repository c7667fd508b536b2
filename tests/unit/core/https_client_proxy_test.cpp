// The HTTPS client through proxies: the one the environment names (HTTP
// CONNECT or SOCKS5), hosts no_proxy lists reached directly, a refusing proxy
// and unreadable settings, without a credential in any message.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/https_client.hpp"
#include "core/with_error_code.hpp"
#include "support/loopback_server.hpp"
#include "support/pump.hpp"
#include "unit/core/https_client_fixture.hpp"

namespace varnhold {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using test::RecordedRequest;

// An HTTP CONNECT proxy on 127.0.0.1. It records each request head, answers
// `status`, and for 200 splices bytes both ways to the requested port on
// 127.0.0.1 (whatever host the CONNECT line names).
class ConnectProxy {
 public:
  explicit ConnectProxy(unsigned status = 200)
      : status_(status),
        server_([this](std::shared_ptr<tcp::socket> client) { return serve(std::move(client)); }) {}

  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    error_code ec;
    std::string head;
    auto head_buffer = asio::dynamic_buffer(head);
    const std::size_t length =
        co_await asio::async_read_until(*client, head_buffer, "\r\n\r\n", with(ec));
    if (ec) co_return;
    const std::string early = head.substr(length);
    head.resize(length);
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string authority =
        line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const auto port =
        static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    tcp::socket upstream(server_.context());
    if (status_ == 200) {
      co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), port}, with(ec));
    }
    const std::string reply =
        status_ == 200 && !ec
            ? std::string("HTTP/1.1 200 Connection established\r\n\r\n")
            : "HTTP/1.1 " + std::to_string(status_) + " Refused\r\nContent-Length: 0\r\n\r\n";
    auto reply_bytes = asio::buffer(reply);
    co_await asio::async_write(*client, reply_bytes, with(ec));
    if (ec || status_ != 200) co_return;
    auto early_bytes = asio::buffer(early);
    if (!early.empty()) co_await asio::async_write(upstream, early_bytes, with(ec));
    using namespace asio::experimental::awaitable_operators;
    co_await (test::pump(*client, upstream) && test::pump(upstream, *client));
  }

  unsigned status_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  // Last: it stops before what its connections use goes.
  test::LoopbackServer server_;
};

std::string connect_head(std::uint16_t port, std::string_view host = "127.0.0.1") {
  const std::string target = std::string(host) + ":" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// A SOCKS5 proxy on 127.0.0.1 without authentication. It records each
// requested "host:port" and splices bytes both ways to that port on 127.0.0.1
// (whatever host was asked for).
class Socks5Proxy {
 public:
  Socks5Proxy()
      : server_([this](std::shared_ptr<tcp::socket> client) { return serve(std::move(client)); }) {}

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  // Reads exactly `bytes.size()` bytes into `bytes`; false on any error.
  static asio::awaitable<bool> read_exactly(tcp::socket& socket, std::string& bytes) {
    error_code ec;
    auto into = asio::buffer(bytes);
    co_await asio::async_read(socket, into, with(ec));
    co_return !ec;
  }

  // The requested "host:port", or nothing when the client broke the protocol.
  static asio::awaitable<std::optional<std::string>> negotiate(tcp::socket& client) {
    // Greeting: version 5, the methods offered; "no authentication" is chosen.
    std::string greeting(2, '\0');
    if (!co_await read_exactly(client, greeting) || greeting[0] != 5) co_return std::nullopt;
    std::string methods(static_cast<unsigned char>(greeting[1]), '\0');
    if (!co_await read_exactly(client, methods)) co_return std::nullopt;
    const std::string choice("\x05\x00", 2);
    auto choice_bytes = asio::buffer(choice);
    error_code ec;
    co_await asio::async_write(client, choice_bytes, with(ec));
    if (ec) co_return std::nullopt;
    // Request: version, CONNECT, reserved, address type, address, port.
    std::string request(4, '\0');
    if (!co_await read_exactly(client, request) || request[1] != 1) co_return std::nullopt;
    std::string host;
    if (request[3] == 1) {
      std::string a(4, '\0');
      if (!co_await read_exactly(client, a)) co_return std::nullopt;
      const std::array<unsigned char, 4> octets{
          static_cast<unsigned char>(a[0]), static_cast<unsigned char>(a[1]),
          static_cast<unsigned char>(a[2]), static_cast<unsigned char>(a[3])};
      host = asio::ip::make_address_v4(octets).to_string();
    } else if (request[3] == 3) {
      std::string length(1, '\0');
      if (!co_await read_exactly(client, length)) co_return std::nullopt;
      host.resize(static_cast<unsigned char>(length[0]));
      if (!co_await read_exactly(client, host)) co_return std::nullopt;
    } else {
      co_return std::nullopt;
    }
    std::string port(2, '\0');
    if (!co_await read_exactly(client, port)) co_return std::nullopt;
    const unsigned number =
        static_cast<unsigned char>(port[0]) * 256u + static_cast<unsigned char>(port[1]);
    co_return host + ":" + std::to_string(number);
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    const std::optional<std::string> asked = co_await negotiate(*client);
    if (!asked) co_return;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(*asked);
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(asked->substr(asked->rfind(':') + 1)));
    error_code ec;
    tcp::socket upstream(server_.context());
    co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), port}, with(ec));
    // Succeeded (0) or general failure (1), bound to 0.0.0.0:0.
    std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    if (ec) reply[1] = 1;
    auto reply_bytes = asio::buffer(reply);
    co_await asio::async_write(*client, reply_bytes, with(ec));
    if (ec || reply[1] != 0) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (test::pump(*client, upstream) && test::pump(upstream, *client));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  test::LoopbackServer server_;
};

// The CONNECT carries the target and nothing of libcurl's or the request's
// own headers. Which variables name a proxy is libcurl's reading; one of each
// kind shows that the client leaves the choice to it.
TEST_F(HttpsClientTest, ProxyFromTheEnvironmentCarriesTheRequest) {
  ConnectProxy chosen;
  struct Case {
    const char* name;
    HeaderList env;
  };
  const std::vector<Case> cases = {
      {"https_proxy", {{"https_proxy", chosen.url()}}},
      {"all_proxy", {{"all_proxy", chosen.url()}}},
  };
  server_.on("GET", "/via", [](const RecordedRequest&) { return answer(200, "through"); });
  std::size_t expected_heads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    // A client of its own: a cached tunnel would carry the request without a CONNECT.
    auto client = make_client();
    auto response = send(*client, get("/via"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "through");
    ++expected_heads;
    auto heads = chosen.heads();
    ASSERT_EQ(heads.size(), expected_heads);
    EXPECT_EQ(heads.back(), connect_head(server_.port()));
  }
  // The server sees the request as if sent directly.
  auto seen = server_.requests("GET", "/via");
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen.back().header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpsClientTest, NoProxyListsHostsReachedDirectly) {
  ConnectProxy proxy;
  ScopedEnv env(HeaderList{{"https_proxy", proxy.url()}});
  const std::string port = std::to_string(server_.port());
  struct Case {
    const char* host;
    const char* variable;
    const char* list;
    bool direct;
  };
  // How a list matches a host is libcurl's; these show the list is honoured.
  const std::vector<Case> cases = {
      {"127.0.0.1", "no_proxy", "127.0.0.1", true},
      {"127.0.0.1", "no_proxy", "example.org", false},
      {"localhost", "NO_PROXY", "localhost", true},
  };
  server_.on("GET", "/where", [](const RecordedRequest&) { return answer(200, "here"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.host << " " << c.variable << "=" << c.list);
    ScopedEnv bypass(HeaderList{{c.variable, c.list}});
    const std::size_t before = proxy.heads().size();
    // A client of its own: a cached connection would hide the choice.
    auto client = make_client();
    HttpsRequest request;
    request.url = std::string("https://") + c.host + ":" + port + "/where";
    auto response = send(*client, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "here");
    auto heads = proxy.heads();
    if (c.direct) {
      EXPECT_EQ(heads.size(), before);
    } else {
      ASSERT_EQ(heads.size(), before + 1);
      EXPECT_EQ(heads.back(), connect_head(server_.port(), c.host));
    }
  }
}

TEST_F(HttpsClientTest, ProxyRefusalAndCredentials) {
  auto client = make_client();
  ConnectProxy refusing(407);
  const std::string address = refusing.url().substr(std::string_view("http://").size());
  ScopedEnv env(HeaderList{{"https_proxy", "http://user:p%40ss@" + address}});
  HttpsRequest request = get("/never");
  request.headers = {{"Authorization", "Bearer secret-token"}};

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport);
  const std::string& message = response.error().message;
  EXPECT_NE(message.find("407"), std::string::npos) << message;
  EXPECT_NE(message.find(address), std::string::npos) << message;
  for (const char* secret : {"p%40ss", "p@ss", "user", "secret-token"}) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  auto heads = refusing.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(heads[0], "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
  EXPECT_TRUE(server_.requests().empty());
}

// Settings libcurl cannot read end the request before it reaches anything,
// and the message does not quote a password they hold.
TEST_F(HttpsClientTest, UnreadableProxySettingsReachNothing) {
  auto client = make_client();
  for (const char* setting :
       {"http://[::1:3128", "http://user:sekrit@[::1:3128", "socks5h://user:sekrit@[::1:1080"}) {
    SCOPED_TRACE(setting);
    ScopedEnv env(HeaderList{{"all_proxy", setting}});
    auto response = send(*client, get("/"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::transport) << response.error().message;
    EXPECT_EQ(response.error().message.find("sekrit"), std::string::npos)
        << response.error().message;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, Socks5ProxyCarriesTheRequest) {
  Socks5Proxy proxy;
  server_.on("GET", "/socks", [](const RecordedRequest&) { return answer(200, "socks"); });
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string scheme;
    std::string host;
    std::string target;  // as the proxy was asked for it
  };
  const std::vector<Case> cases = {
      {"socks5h", "localhost", "localhost:" + port},  // the proxy looks the name up
      {"socks5", "127.0.0.1", "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    ScopedEnv env(
        HeaderList{{"all_proxy", c.scheme + "://127.0.0.1:" + std::to_string(proxy.port())}});
    auto client = make_client();
    HttpsRequest request;
    request.url = "https://" + c.host + ":" + port + "/socks";
    auto response = send(*client, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "socks");
    auto targets = proxy.targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), c.target);
  }
  EXPECT_EQ(proxy.targets().size(), cases.size());
}

}  // namespace
}  // namespace varnhold
