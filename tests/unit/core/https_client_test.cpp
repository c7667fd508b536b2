/*
 * Runs the HTTPS client against a fake TLS server on loopback, covering requests, body limits,
 * time limits, proxies, cancellation, connection reuse and memory use. The fixture owns a test
 * certificate authority and the server; tests script answers, send through a client that trusts
 * that authority, and then compare the result with the server's record. Small helpers with a
 * thread and an io_context of their own stand in for proxies and for an IPv6 route, and record
 * under a mutex where the test reads them back. Proxy settings are process-wide environment
 * variables, so their scope has to enclose the request they are meant for.
 */
#include "core/https_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/with_error_code.hpp"
#include "fakes/fake_https_server.hpp"
#include "support/eventually.hpp"
#include "support/proxy_env.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace varnhold {
namespace {
namespace asio = boost::asio;
using test::FakeHttpsServer;
using test::RecordedRequest;
using test::ScriptedResponse;

// One MiB, 1,048,576 bytes. The cap tests set it on the request and try this size and one byte
// more.
constexpr std::size_t kCap = 1'048'576;

// Fields not set here keep the defaults of ScriptedResponse; tests change framing, declared length
// or closing on the returned value.
ScriptedResponse answer(unsigned status, std::string body = {}, HeaderList headers = {}) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// Only the delay is set. Tests that must end by a limit or a cancellation use 30 seconds, so the
// scripted answer cannot arrive first.
ScriptedResponse delayed(std::chrono::milliseconds delay) {
  ScriptedResponse response;
  response.delay = delay;
  return response;
}

// Changes only the limit for the whole request; the connect limit keeps its default.
HttpsClientOptions with_timeout(std::chrono::milliseconds timeout) {
  HttpsClientOptions options;
  options.request_timeout = timeout;
  return options;
}

// Matches the exact spelling "Host", which is how libcurl writes it. A line spelled otherwise
// would remain in the list and fail the comparison.
HeaderList without_host(const HeaderList& headers) {
  HeaderList out;
  for (const auto& h : headers) {
    if (h.first != "Host") out.push_back(h);
  }
  return out;
}

// Sets environment variables for one scope (the suite starts with none of the
// proxy variables set).
class ScopedEnv {
 public:
  // The last argument makes setenv overwrite an existing value. ProxyRefusalAndCredentials sets
  // its variables after creating the client and still expects the proxy to be used, so the
  // settings must not be fixed when the client is created.
  explicit ScopedEnv(HeaderList variables) : variables_(std::move(variables)) {
    for (const auto& [name, value] : variables_) setenv(name.c_str(), value.c_str(), 1);
  }
  // Unsets the names instead of restoring earlier values. Nested scopes therefore have to use
  // different names, as NoProxyListsHostsReachedDirectly does with https_proxy outside and the
  // bypass list inside.
  ~ScopedEnv() {
    for (const auto& [name, value] : variables_) unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  HeaderList variables_;
};

// An HTTP CONNECT proxy on 127.0.0.1 with its own thread. It records each
// request head, answers `status`, and for 200 splices bytes both ways to the
// requested port on 127.0.0.1 (whatever host the CONNECT line names).
class ConnectProxy {
 public:
  // Port 0 lets the kernel choose a free port, and the acceptor is listening once constructed, so
  // port() and url() work at once. The accept loop is spawned before the thread starts, because
  // run() would return immediately on a context without work.
  explicit ConnectProxy(unsigned status = 200)
      : status_(status), acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  // stop() makes run() return although coroutines are still waiting. The join must come before the
  // members are destroyed, since the thread uses all of them.
  ~ConnectProxy() {
    context_.stop();
    thread_.join();
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Returns a copy made under the lock, because serve appends on the proxy's own thread while the
  // test reads.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  using Socket = asio::ip::tcp::socket;
  // Each connection gets its own coroutine, so a long-lived tunnel does not hold up the next
  // accept. with(ec) reports failures through ec instead of an exception, and a failed accept ends
  // the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      Socket socket = co_await acceptor_.async_accept(with(ec));
      if (ec) co_return;
      asio::co_spawn(context_, serve(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  // The sockets are held by shared_ptr because both copy directions use both of them and may
  // finish in either order.
  asio::awaitable<void> serve(std::shared_ptr<Socket> client) {
    boost::system::error_code ec;
    std::string head;
    auto head_buffer = asio::dynamic_buffer(head);
    // The returned length counts up to and including the blank line, but the read may already have
    // taken bytes beyond it.
    const std::size_t length =
        co_await asio::async_read_until(*client, head_buffer, "\r\n\r\n", with(ec));
    if (ec) co_return;
    // Bytes behind the head belong to the tunnel. They are kept apart here and written upstream
    // before the copying starts; otherwise the start of the client's TLS data would be lost.
    const std::string early = head.substr(length);
    head.resize(length);
    {
      // Recorded before the reply is written, so a test whose request has finished finds the head
      // in heads().
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string authority =
        line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const auto port =
        static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    auto upstream = std::make_shared<Socket>(context_);
    // A proxy told to refuse makes no upstream connection, so its test can require that the server
    // saw no request.
    if (status_ == 200) {
      asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
      co_await upstream->async_connect(target, with(ec));
    }
    const std::string reply =
        status_ == 200 && !ec
            ? std::string("HTTP/1.1 200 Connection established\r\n\r\n")
            : "HTTP/1.1 " + std::to_string(status_) + " Refused\r\nContent-Length: 0\r\n\r\n";
    // The buffer only refers to the string. reply is a local of the coroutine and so outlives the
    // awaited write.
    auto reply_bytes = asio::buffer(reply);
    co_await asio::async_write(*client, reply_bytes, with(ec));
    // After a refusal the coroutine ends and releases the last reference to the client socket,
    // which closes the connection.
    if (ec || status_ != 200) co_return;
    auto early_bytes = asio::buffer(early);
    if (!early.empty()) co_await asio::async_write(*upstream, early_bytes, with(ec));
    // One direction runs as its own coroutine and the other is awaited here. Each holds its own
    // references, so the sockets live until both directions have ended.
    asio::co_spawn(context_, pump(client, upstream), asio::detached);
    co_await pump(upstream, client);
  }

  // Copies in one direction until a read or write fails; the end of the stream is also reported
  // through ec. The pointers are taken by value, so the coroutine's frame keeps the sockets alive
  // after the caller has gone.
  static asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> data{};
    boost::system::error_code ec;
    for (;;) {
      auto into = asio::buffer(data);
      const std::size_t n = co_await from->async_read_some(into, with(ec));
      if (ec) break;
      auto out = asio::buffer(data.data(), n);
      co_await asio::async_write(*to, out, with(ec));
      if (ec) break;
    }
    // Closes only the sending side, which passes on the end of the stream while the opposite
    // direction can still carry data. The overload with ec does not throw if the peer has already
    // gone.
    to->shutdown(Socket::shutdown_send, ec);
  }

  unsigned status_;
  // Must stay declared before the acceptor, which is constructed from it and has to be destroyed
  // first.
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Mutable so that the const accessor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// The full head the proxy must receive, compared as one string. An additional line, such as a
// User-Agent or Proxy-Connection, therefore fails the test.
std::string connect_head(std::uint16_t port, std::string_view host = "127.0.0.1") {
  const std::string target = std::string(host) + ":" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// A SOCKS5 proxy on 127.0.0.1 without authentication. It records each
// requested "host:port" and splices bytes both ways to that port on 127.0.0.1
// (whatever host was asked for).
class Socks5Proxy {
 public:
  // The same start as in ConnectProxy: listen on a free port, queue the accept loop, then run the
  // context on a thread of its own.
  Socks5Proxy() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Socks5Proxy() {
    context_.stop();
    thread_.join();
  }
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  using Socket = asio::ip::tcp::socket;
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      Socket socket = co_await acceptor_.async_accept(with(ec));
      if (ec) co_return;
      asio::co_spawn(context_, serve(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  // Reads exactly `bytes.size()` bytes into `bytes`; false on any error.
  static asio::awaitable<bool> read_exactly(Socket& socket, std::string& bytes) {
    boost::system::error_code ec;
    // The buffer covers the string's current size, so callers set the size first and the read ends
    // after exactly that many bytes. An empty string needs no input.
    auto into = asio::buffer(bytes);
    co_await asio::async_read(socket, into, with(ec));
    co_return !ec;
  }

  // The requested "host:port", or nothing when the client broke the protocol.
  static asio::awaitable<std::optional<std::string>> negotiate(Socket& client) {
    // Greeting: version 5, the methods offered; "no authentication" is chosen.
    std::string greeting(2, '\0');
    if (!co_await read_exactly(client, greeting) || greeting[0] != 5) co_return std::nullopt;
    // The count is one byte, up to 255. Without the cast, a count above 127 could turn negative as
    // a char and then into a huge size. The methods have to be consumed, though not examined,
    // because the request follows them in the stream.
    std::string methods(static_cast<unsigned char>(greeting[1]), '\0');
    if (!co_await read_exactly(client, methods)) co_return std::nullopt;
    // The explicit length keeps the zero byte; built from the bare literal, the string would end
    // after the first byte.
    const std::string choice("\x05\x00", 2);
    auto choice_bytes = asio::buffer(choice);
    boost::system::error_code ec;
    co_await asio::async_write(client, choice_bytes, with(ec));
    if (ec) co_return std::nullopt;
    // Request: version, CONNECT, reserved, address type, address, port.
    std::string request(4, '\0');
    // The short-circuit means request[1] is looked at only after all four bytes have arrived.
    if (!co_await read_exactly(client, request) || request[1] != 1) co_return std::nullopt;
    std::string host;
    // Type 1 carries four raw address bytes, type 3 a length byte and then a name. Other types,
    // IPv6 among them, end the negotiation without a reply, and the connection closes.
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
      // A length byte of 9 gives room for "localhost", which the next read fills. The name is kept
      // as text and not looked up, so a test can tell whether the client resolved it first.
      host.resize(static_cast<unsigned char>(length[0]));
      if (!co_await read_exactly(client, host)) co_return std::nullopt;
    } else {
      co_return std::nullopt;
    }
    std::string port(2, '\0');
    if (!co_await read_exactly(client, port)) co_return std::nullopt;
    // The port comes high byte first: the bytes 1 and 187 give 1 * 256 + 187 = 443. The casts keep
    // bytes above 127 from counting as negative.
    const unsigned number =
        static_cast<unsigned char>(port[0]) * 256u + static_cast<unsigned char>(port[1]);
    co_return host + ":" + std::to_string(number);
  }

  // Negotiates, records the target, connects to the requested port on loopback and reports the
  // outcome before copying. The target is recorded ahead of the reply, so it is visible once the
  // client's request has finished.
  asio::awaitable<void> serve(std::shared_ptr<Socket> client) {
    const std::optional<std::string> asked = co_await negotiate(*client);
    if (!asked) co_return;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(*asked);
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(asked->substr(asked->rfind(':') + 1)));
    boost::system::error_code ec;
    auto upstream = std::make_shared<Socket>(context_);
    asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    co_await upstream->async_connect(target, with(ec));
    // Succeeded (0) or general failure (1), bound to 0.0.0.0:0.
    std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    // Turns the success reply into a failure reply by changing only its status byte.
    if (ec) reply[1] = 1;
    auto reply_bytes = asio::buffer(reply);
    co_await asio::async_write(*client, reply_bytes, with(ec));
    // The write has overwritten ec with its own outcome, so the result of the connect survives
    // only in reply[1]. Both have to be checked before copying begins.
    if (ec || reply[1] != 0) co_return;
    asio::co_spawn(context_, pump(client, upstream), asio::detached);
    co_await pump(upstream, client);
  }

  static asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> data{};
    boost::system::error_code ec;
    for (;;) {
      auto into = asio::buffer(data);
      const std::size_t n = co_await from->async_read_some(into, with(ec));
      if (ec) break;
      auto out = asio::buffer(data.data(), n);
      co_await asio::async_write(*to, out, with(ec));
      if (ec) break;
    }
    // Passes on the end of one direction and leaves the other open, so an answer still under way
    // is not cut off.
    to->shutdown(Socket::shutdown_send, ec);
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own authority,
// server and empty request record.
class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client honours these; the tests talk to loopback only.
    test::clear_proxy_environment();
  }

  std::shared_ptr<HttpsClient> make_client(HttpsClientOptions options = {}) {
    // Fills in the fixture's authority only when the test named none, so that the fake server's
    // certificate verifies. UntrustedCertificateIsRefused needs the option left empty and so calls
    // create directly.
    if (!options.ca_file) options.ca_file = ca_.certificate_file();
    auto client = HttpsClient::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().message;
    return *client;
  }

  // Blocks until the request has completed, so the server's record can be read right after it. The
  // request is taken by value; a test can still compare its own copy with what arrived.
  Result<HttpsResponse> send(HttpsClient& client, HttpsRequest request) {
    return test::run_async(client.request(std::move(request)));
  }

  // Sets only the URL. The method stays at its default, which the server records as GET; tests
  // that post overwrite it.
  HttpsRequest get(std::string_view path) {
    HttpsRequest request;
    request.url = server_.url(path);
    return request;
  }

  // Declared before the server, whose initializer uses it; swapping the two would hand the server
  // an authority that is not yet constructed.
  test::TestCa ca_;
  FakeHttpsServer server_{ca_};
};

// Compares a plain GET in full, on the wire and as returned. The request headers mix case and
// include a value with a space, neither of which may be changed.
TEST_F(HttpsClientTest, SendsExactlyTheGivenHeadersInOrder) {
  auto client = make_client();
  server_.enqueue("GET", "/minecraft/profile", test::json_response(200, R"({"id":"x"})"));
  HttpsRequest request = get("/minecraft/profile?a=1");
  request.headers = {
      {"X-Trace", "1"}, {"Authorization", "Bearer tok en"}, {"accept", "text/plain"}};

  auto response = send(*client, request);

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, R"({"id":"x"})");
  EXPECT_EQ(response->header("content-type"), "application/json");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/minecraft/profile");
  EXPECT_EQ(seen[0].query, "a=1");
  ASSERT_FALSE(seen[0].headers.empty());
  EXPECT_EQ(seen[0].headers.front().first, "Host");
  // With Host removed, the lists must be equal, so a default that libcurl would add by itself,
  // such as User-Agent or its own Accept, makes this fail.
  EXPECT_EQ(without_host(seen[0].headers), request.headers);
  EXPECT_EQ(seen[0].body, "");
}

// Pairs a request with the body and headers expected on the wire. The request has no URL yet; the
// loop derives it from the name.
struct BodyCase {
  const char* name;
  HttpsRequest request;
  std::string body;
  HeaderList headers;  // as received, without Host
};

TEST_F(HttpsClientTest, PostBodiesArriveByteForByte) {
  auto client = make_client();
  std::vector<BodyCase> cases;
  {
    HttpsRequest form;
    form.method = "POST";
    // The helper is expected to set the body and the Content-Type together, since the case adds
    // neither.
    set_form_body(form, {{"scope", "service::user.auth.xboxlive.com::MBI_SSL"},
                         {"client_id", "00000000402b5328"},
                         {"response_type", "device_code"}});
    std::string body =
        "scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&client_id=00000000402b5328"
        "&response_type=device_code";
    cases.push_back({"form",
                     form,
                     body,
                     {{"Content-Type", "application/x-www-form-urlencoded"},
                      {"Content-Length", std::to_string(body.size())}}});
  }
  {
    HttpsRequest json;
    json.method = "POST";
    json.headers = {{"Accept", "application/json"}};
    // Accept was set before the call and must remain first, so the helper has to add its
    // Content-Type behind existing headers.
    set_json_body(json,
                  nlohmann::json{{"TokenType", "JWT"},
                                 {"Properties", {{"UserTokens", {"t"}}, {"SandboxId", "RETAIL"}}}});
    // The key order is that of nlohmann::json, which sorts object keys, and not the order in which
    // the fields are written above.
    std::string body =
        R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["t"]},"TokenType":"JWT"})";
    cases.push_back({"json",
                     json,
                     body,
                     {{"Accept", "application/json"},
                      {"Content-Type", "application/json"},
                      {"Content-Length", std::to_string(body.size())}}});
  }
  {
    // Without a body the request must still state a length of zero, so the server does not have to
    // guess whether one follows.
    HttpsRequest empty;
    empty.method = "POST";
    empty.headers = {{"Authorization", "Bearer abc"}};
    cases.push_back(
        {"empty", empty, "", {{"Authorization", "Bearer abc"}, {"Content-Length", "0"}}});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    server_.enqueue("POST", path, answer(204));
    c.request.url = server_.url(path);
    auto response = send(*client, c.request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 204u);
    auto seen = server_.requests("POST", path);
    ASSERT_EQ(seen.size(), 1u);
    // Bodies are compared as raw text rather than parsed, so a different escape or key order
    // counts as a failure even where the meaning is equal.
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(without_host(seen[0].headers), c.headers);
  }
}

TEST(FormUrlencoded, EncodesLikeHtmlForms) {
  struct Case {
    HeaderList fields;
    std::string expected;
  };
  // The pair z, a shows that fields are not sorted. In "a b+c&d=e" the space becomes '+', and the
  // literal '+', '&' and '=' become %2B, %26 and %3D, so a value cannot be mistaken for a
  // separator.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"a", "b"}, {"c", ""}}, "a=b&c="},
      {{{"k y", "a b+c&d=e"}}, "k+y=a+b%2Bc%26d%3De"},
      {{{"keep", "AZaz09*-._"}}, "keep=AZaz09*-._"},
      {{{"enc", "~!'()/:;?@"}}, "enc=%7E%21%27%28%29%2F%3A%3B%3F%40"},
      {{{"utf8", "\xC3\xA9"}}, "utf8=%C3%A9"},
      {{{"z", "1"}, {"a", "2"}}, "z=1&a=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded(c.fields), c.expected);
}

// A 302 must come back as it is, with its body and Location. The target has a working handler, so
// the empty record for it means that the client did not go there, not that the attempt failed.
TEST_F(HttpsClientTest, RedirectIsReturnedUnchanged) {
  auto client = make_client();
  server_.enqueue("GET", "/from", answer(302, "moved", {{"Location", server_.url("/to")}}));
  server_.on("GET", "/to", [](const RecordedRequest&) { return answer(200, "to"); });

  auto response = send(*client, get("/from"));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->header("location"), server_.url("/to"));
  EXPECT_EQ(response->body, "moved");
  EXPECT_TRUE(server_.requests("GET", "/to").empty());
}

// A status of 400 or above is still a complete answer and must not become an error; callers read
// the status, the body and the headers themselves.
TEST_F(HttpsClientTest, ErrorStatusesAreResponsesWithHeadersInOrder) {
  auto client = make_client();
  for (unsigned status : {401u, 404u, 429u, 500u}) {
    SCOPED_TRACE(status);
    server_.enqueue(
        "GET", "/status",
        answer(status, "failure body", {{"X-First", "1"}, {"x-second", "2"}, {"X-First", "3"}}));
    auto response = send(*client, get("/status"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "failure body");
    HeaderList custom;
    for (const auto& h : response->headers) {
      // Both spellings are let through so that the original case of x-second can be checked, and
      // lines the server adds are left out.
      if (h.first.starts_with("X-") || h.first.starts_with("x-")) custom.push_back(h);
    }
    EXPECT_EQ(custom, (HeaderList{{"X-First", "1"}, {"x-second", "2"}, {"X-First", "3"}}));
  }
}

// Tries both framings at the limit and one byte beyond: 1,048,576 bytes pass and 1,048,577 fail.
// With a declared length the client can refuse from the head, but a chunked answer announces no
// total, so there the arriving bytes have to be counted.
TEST_F(HttpsClientTest, BodyCapAllowsExactlyTheCap) {
  auto client = make_client();
  struct Case {
    bool chunked;
    std::size_t size;
    bool fits;
  };
  for (const Case c : {Case{false, kCap, true}, Case{false, kCap + 1, false},
                       Case{true, kCap, true}, Case{true, kCap + 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "chunked=" << c.chunked << " size=" << c.size);
    ScriptedResponse body = answer(200, std::string(c.size, 'c'));
    body.chunked = c.chunked;
    server_.enqueue("POST", "/player/certificates", body);
    HttpsRequest request = get("/player/certificates");
    request.method = "POST";
    request.max_body_bytes = kCap;
    auto response = send(*client, request);
    if (c.fits) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
    }
  }
}

// A request without its own cap still has one.
TEST_F(HttpsClientTest, EveryAnswerIsCapped) {
  auto client = make_client();
  // get() sets no cap, so the default applies, and it must be inclusive just like an explicit one.
  for (const std::size_t size : {default_max_body_bytes, default_max_body_bytes + 1}) {
    server_.enqueue("GET", "/big", answer(200, std::string(size, 'b')));
    auto response = send(*client, get("/big"));
    if (size == default_max_body_bytes) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, HttpsErrc::body_too_large);
    }
  }
}

// The head arrived, the body broke off: told apart from no answer at all.
TEST_F(HttpsClientTest, BodyCutOffIsUnreadableNotUnreachable) {
  auto client = make_client();
  ScriptedResponse cut = answer(200, "partial");
  // The server announces 100 bytes, sends the 7 of "partial" and closes, so the head has been read
  // when the body fails.
  cut.declared_content_length = 100;
  cut.cut_after_sending = true;
  server_.enqueue("GET", "/cut", cut);
  auto response = send(*client, get("/cut"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::body_unreadable) << response.error().message;
  ScriptedResponse gone = answer(200, "");
  // Here the connection closes without an answer, so there is no status to speak of and the error
  // is transport.
  gone.close_connection = true;
  server_.enqueue("GET", "/gone", gone);
  auto nothing = send(*client, get("/gone"));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code, HttpsErrc::transport);
}

// Schemes other than https, in either case, and URLs without a scheme must be refused as invalid
// rather than fail while connecting. The URLs keep the server's real host and port wherever they
// have one.
TEST_F(HttpsClientTest, OnlyHttpsUrlsAreFetched) {
  auto client = make_client();
  const std::string https = get("/").url;
  const std::string rest = https.substr(std::string_view("https://").size());
  for (const std::string& url : {"http://" + rest, "HTTP://" + rest, "ftp://" + rest,
                                 std::string("file:///etc/passwd"), "//" + rest, rest}) {
    HttpsRequest request = get("/");
    request.url = url;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().code, HttpsErrc::invalid_request) << url;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, DeclaredLengthOverCapFailsBeforeTheBody) {
  // The server declares far more than it sends and keeps the connection open:
  // only a check of the declared length ends this before the time limit.
  auto client = make_client(with_timeout(std::chrono::seconds(15)));
  // The second length is 2^40. Cut down to 32 bits it would become 0 and seem to fit, so the case
  // also requires that the comparison be made at full width.
  for (std::uint64_t declared : {std::uint64_t{kCap + 1}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(declared);
    ScriptedResponse lying = answer(200, "short");
    lying.declared_content_length = declared;
    server_.enqueue("POST", "/player/certificates", lying);
    HttpsRequest request = get("/player/certificates");
    request.method = "POST";
    request.max_body_bytes = kCap;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
  }
}

TEST_F(HttpsClientTest, UnreachablePortIsATransportError) {
  std::uint16_t port = 0;
  {
    // Binding to port 0 yields a free port, and leaving the block closes it again. The request
    // then goes to a port that was just known to be free, so the connection is refused.
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto client = make_client();
  HttpsRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport);
  EXPECT_FALSE(response.error().message.empty());
}

// Runs inside a network namespace with loopback only: lookups fail at once.
TEST_F(HttpsClientTest, UnknownNamesAreTransportErrors) {
  auto client = make_client();
  struct Case {
    HeaderList env;
    std::string url;
    std::string message;
  };
  // In the second case the URL is the running server's, so the error can come only from looking up
  // the proxy. Falling back to a direct connection would succeed and fail the test.
  const std::vector<Case> cases = {
      {{}, "https://no-such-host.invalid/", "Could not resolve host: no-such-host.invalid"},
      {{{"https_proxy", "http://no-such-proxy.invalid:3128"}},
       get("/").url,
       "Could not resolve proxy: no-such-proxy.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Lives for one iteration, so the proxy of one case does not carry over to the next.
    ScopedEnv env(c.env);
    HttpsRequest request;
    request.url = c.url;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::transport);
    EXPECT_EQ(response.error().message, c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, UntrustedCertificateIsRefused) {
  test::TestCa other;
  // Would answer any request that got through, so a client that accepted the certificate would
  // return 200.
  server_.on("GET", "/", [](const RecordedRequest&) { return answer(200); });
  // The first case leaves the option empty, so verification relies on the client's default trust,
  // which does not know the test authority. The second names an authority that did not sign the
  // server's certificate.
  for (const auto& ca_file :
       {std::optional<std::filesystem::path>{}, std::optional{other.certificate_file()}}) {
    HttpsClientOptions options;
    options.ca_file = ca_file;
    auto created = HttpsClient::create(options);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto response = send(**created, get("/"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::transport);
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos)
        << response.error().message;
  }
  // Verification happens in the handshake, so no request, and no token in its headers, may have
  // reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

// The connection and the handshake succeed, and only the answer is late: 30 seconds against a
// limit of 300 ms. No head has arrived, so the error is timed_out, unlike in
// BodyStalledAfterTheHeadIsUnreadable.
TEST_F(HttpsClientTest, WholeRequestTimeLimitApplies) {
  auto client = make_client(with_timeout(std::chrono::milliseconds(300)));
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));

  auto response = send(*client, get("/slow"));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::timed_out) << response.error().message;
}

// The server takes the request and closes without answering. That is a transport error, not an
// empty response.
TEST_F(HttpsClientTest, ClosedConnectionIsATransportError) {
  auto client = make_client();
  ScriptedResponse close = answer(200);
  close.close_connection = true;
  server_.enqueue("GET", "/close", close);

  auto response = send(*client, get("/close"));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport);
}

// Covers a line break in a value, a space in a name and an empty name. Each must be rejected as
// invalid input, with no request reaching the server.
TEST_F(HttpsClientTest, HeaderInjectionIsRefusedBeforeSending) {
  auto client = make_client();
  for (const HeaderList& headers : {HeaderList{{"Authorization", "Bearer a\r\nX-Evil: 1"}},
                                    HeaderList{{"Bad Name", "v"}}, HeaderList{{"", "v"}}}) {
    HttpsRequest request = get("/");
    request.headers = headers;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::invalid_request);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, ManyConcurrentRequestsFromTwoContexts) {
  auto client = make_client();
  // The delay keeps many requests open at the same time, and echoing the query ties each answer to
  // its request, so a mix-up between transfers would show.
  server_.on("GET", "/echo", [](const RecordedRequest& r) {
    ScriptedResponse echo = delayed(std::chrono::milliseconds(20));
    echo.body = r.query;
    return echo;
  });
  constexpr int kPerContext = 25;
  asio::io_context contexts[2];
  // Sized in advance, so the elements do not move while requests run. Each completion writes its
  // own slot, which is why the two threads need no lock.
  std::vector<std::optional<Result<HttpsResponse>>> results(2 * kPerContext);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kPerContext; ++i) {
      // Numbers run on across the contexts: request 3 of context 1 has index 1 * 25 + 3 = 28.
      const int index = c * kPerContext + i;
      HttpsRequest request = get("/echo?n=" + std::to_string(index));
      asio::co_spawn(contexts[c], client->request(std::move(request)),
                     [&results, index](std::exception_ptr, Result<HttpsResponse> r) {
                       results[static_cast<std::size_t>(index)].emplace(std::move(r));
                     });
    }
  }
  // Each run() returns when its context has no requests left. After the join, all completions of
  // both contexts have run and the results can be read without synchronisation.
  std::thread other([&] { contexts[1].run(); });
  contexts[0].run();
  other.join();

  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value()) << (*results[i]).error().message;
    EXPECT_EQ((*results[i])->body, "n=" + std::to_string(i));
  }
  EXPECT_EQ(server_.requests().size(), results.size());
}

TEST_F(HttpsClientTest, DestroyingTheClientCompletesRequestsInFlight) {
  auto client = make_client();
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));
  asio::io_context context;
  std::optional<Result<HttpsResponse>> result;
  asio::co_spawn(
      context, client->request(get("/slow")),
      [&result](std::exception_ptr, Result<HttpsResponse> r) { result.emplace(std::move(r)); });
  std::thread runner([&] { context.run(); });
  // Waits until the server has recorded the request. Resetting earlier could hit a request that
  // had not yet left, which is a different case.
  ASSERT_TRUE(test::eventually([&] { return !server_.requests().empty(); }));
  ASSERT_EQ(server_.requests().size(), 1u);

  // Drops the test's pointer while the request waits on another thread. The request must still
  // complete, or the join below would not return until the delayed answer came.
  client.reset();
  runner.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpsErrc::shut_down);
}

// An owner whose executors go away before the client does (a fake's client
// shared with a short-lived app) hands its requests back first; the client
// still serves the requests that follow.
TEST_F(HttpsClientTest, CancellingHandsBackRequestsInFlightAndKeepsTheClient) {
  auto client = make_client();
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));
  std::optional<Result<HttpsResponse>> result;
  {
    // The context lives only in this block and so ends before the client. The request bound to it
    // has to be handed back first.
    asio::io_context context;
    asio::co_spawn(
        context, client->request(get("/slow")),
        [&result](std::exception_ptr, Result<HttpsResponse> r) { result.emplace(std::move(r)); });
    std::thread runner([&] { context.run(); });
    ASSERT_TRUE(test::eventually([&] { return !server_.requests().empty(); }));
    // Completes the waiting request with shut_down, the same code as destruction gives, but leaves
    // the client usable.
    client->cancel_all();
    runner.join();  // the cancelled request was the context's last work
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpsErrc::shut_down);

  server_.enqueue("GET", "/after", answer(200, "still here"));
  // The follow-up runs on a new context, so the client must hold on to nothing from the one that
  // is gone.
  asio::io_context context;
  std::optional<Result<HttpsResponse>> later;
  asio::co_spawn(
      context, client->request(get("/after")),
      [&later](std::exception_ptr, Result<HttpsResponse> r) { later.emplace(std::move(r)); });
  context.run();
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(later->has_value()) << later->error().message;
  EXPECT_EQ((*later)->body, "still here");
}

TEST_F(HttpsClientTest, ProxyFromTheEnvironmentCarriesTheRequest) {
  ConnectProxy chosen;
  ConnectProxy other;
  // Just address and port. The last case adds a slash, so a setting without a scheme and with a
  // trailing slash must work too.
  const std::string chosen_bare = chosen.url().substr(std::string_view("http://").size());
  struct Case {
    const char* name;
    HeaderList env;
  };
  // Both spellings of both variables are tried. Where both kinds are set, https_proxy must win
  // over all_proxy, and the second proxy has to stay unused.
  const std::vector<Case> cases = {
      {"https_proxy", {{"https_proxy", chosen.url()}}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", chosen.url()}}},
      {"all_proxy", {{"all_proxy", chosen.url()}}},
      {"ALL_PROXY", {{"ALL_PROXY", chosen.url()}}},
      {"https before all", {{"https_proxy", chosen.url()}, {"all_proxy", other.url()}}},
      {"without scheme", {{"https_proxy", chosen_bare + "/"}}},
  };
  server_.on("GET", "/via", [](const RecordedRequest&) { return answer(200, "through"); });
  // The proxy keeps its heads across all the cases, so the expected count grows by one each time
  // instead of starting again.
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
    // The CONNECT line names the server's address and port, so the TLS session runs from the
    // client to the server through the proxy.
    EXPECT_EQ(heads.back(), connect_head(server_.port()));
  }
  EXPECT_TRUE(other.heads().empty());
  // The server sees the request as if sent directly.
  auto seen = server_.requests("GET", "/via");
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen.back().header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpsClientTest, NoProxyListsHostsReachedDirectly) {
  ConnectProxy proxy;
  // The proxy setting stays for all cases, and only the bypass list changes inside the loop.
  ScopedEnv env(HeaderList{{"https_proxy", proxy.url()}});
  const std::string port = std::to_string(server_.port());
  struct Case {
    const char* host;
    const char* variable;
    const char* list;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "no_proxy", "127.0.0.1", true},
      {"127.0.0.1", "NO_PROXY", "*", true},
      {"127.0.0.1", "no_proxy", "example.org, 127.0.0.1", true},
      {"127.0.0.1", "no_proxy", "example.org", false},
      {"127.0.0.1", "no_proxy", "27.0.0.1,0.1", false},  // an address is no domain
      {"localhost", "no_proxy", "localhost", true},
      {"localhost", "no_proxy", ".localhost", true},
      {"localhost", "no_proxy", "host", false},  // whole labels only
      {"localhost", "no_proxy", "", false},
      {"127.0.0.1", "no_proxy", "10.0.0.0/8, 127.0.0.0/8", true},  // address ranges
      {"127.0.0.1", "no_proxy", "127.0.1.0/24", false},
  };
  server_.on("GET", "/where", [](const RecordedRequest&) { return answer(200, "here"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.host << " " << c.variable << "=" << c.list);
    ScopedEnv bypass(HeaderList{{c.variable, c.list}});
    // The proxy serves the whole table, so a direct connection shows as an unchanged count and a
    // proxied one as exactly one more.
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
      // The host is expected as the URL spells it: for localhost the proxy gets the name and not
      // an address.
      EXPECT_EQ(heads.back(), connect_head(server_.port(), c.host));
    }
  }
}

TEST_F(HttpsClientTest, ProxyRefusalAndCredentials) {
  auto client = make_client();
  // Answers CONNECT with 407, so no tunnel is opened and the request itself is never sent.
  ConnectProxy refusing(407);
  const std::string address = refusing.url().substr(std::string_view("http://").size());
  ScopedEnv env(HeaderList{{"https_proxy", "http://user:p%40ss@" + address}});
  HttpsRequest request = get("/never");
  // Meant for the server only. The exact comparison of the CONNECT head below shows that it does
  // not go to the proxy.
  request.headers = {{"Authorization", "Bearer secret-token"}};

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport);
  const std::string& message = response.error().message;
  EXPECT_NE(message.find("407"), std::string::npos) << message;
  EXPECT_NE(message.find(address), std::string::npos) << message;
  // The message has to name the status and the proxy's address to be of use, but it may hold
  // neither the user name nor the password, in encoded or decoded form, nor the request's token.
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
  // Each setting has an IPv6 bracket that is never closed, and the last one uses a SOCKS scheme,
  // so both kinds of proxy setting are covered.
  for (const char* setting :
       {"http://[::1:3128", "http://user:sekrit@[::1:3128", "socks5h://user:sekrit@[::1:1080"}) {
    SCOPED_TRACE(setting);
    ScopedEnv env(HeaderList{{"all_proxy", setting}});
    auto response = send(*client, get("/"));
    ASSERT_FALSE(response.has_value());
    // The code is transport and not invalid_request, because the caller's request was well formed
    // and only the environment was not.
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
  // With socks5h the proxy must receive the name itself; had the client looked it up, an address
  // would be recorded. The second case gives an address to begin with.
  const std::vector<Case> cases = {
      {"socks5h", "localhost", "localhost:" + port},  // the proxy looks the name up
      {"socks5", "127.0.0.1", "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    ScopedEnv env(
        HeaderList{{"all_proxy", c.scheme + "://127.0.0.1:" + std::to_string(proxy.port())}});
    // A new client for each scheme has no kept connection, so each request must show up at the
    // proxy. The final count relies on this.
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

TEST_F(HttpsClientTest, UrlsAreSplitIntoHostAndTarget) {
  auto client = make_client();
  const std::string port = std::to_string(server_.port());
  const std::string base = "https://127.0.0.1:" + port;
  struct Accepted {
    std::string url;
    std::string path;
    std::string query;
  };
  // Covers the missing path, with and without a query, and a fragment that itself contains '?':
  // from "/q?x=y&z#f?g" only "/q" and "x=y&z" are sent. The last case shows path bytes outside
  // ASCII being escaped.
  const std::vector<Accepted> accepted = {
      {base, "/", ""},
      {base + "?a=1", "/", "a=1"},
      {base + "/p#fragment", "/p", ""},
      {base + "/q?x=y&z#f?g", "/q", "x=y&z"},
      {"HTTPS://127.0.0.1:" + port + "/upper", "/upper", ""},
      {base + "/caf\xC3\xA9", "/caf%c3%a9", ""},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    server_.enqueue("GET", c.path, answer(200, "ok"));
    HttpsRequest request;
    request.url = c.url;
    // Two cases use the path "/", so an absolute count would fail on the second.
    const std::size_t before = server_.requests("GET", c.path).size();
    auto response = send(*client, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "ok");
    auto seen = server_.requests("GET", c.path);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().query, c.query);
    EXPECT_EQ(seen.back().header("Host"), "127.0.0.1:" + port);
  }
  const std::size_t served = server_.requests().size();
  // 99999 exceeds the largest port, 65535, and 0 is no port to connect to. An empty user name
  // before '@' is refused like a full one. Whitespace is refused rather than escaped, unlike the
  // non-ASCII bytes above.
  for (const std::string& url :
       {"https://user:pw@127.0.0.1:" + port + "/", "https://@127.0.0.1:" + port + "/",
        std::string("https://127.0.0.1:99999/"), std::string("https://127.0.0.1:0/"),
        std::string("https://127.0.0.1:x/"), std::string("https://[::1/"),
        std::string("https://bad host/"), base + "/a b", base + "/a\tb", base + "/a\nb"}) {
    SCOPED_TRACE(url);
    HttpsRequest request;
    request.url = url;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::invalid_request);
    EXPECT_EQ(response.error().message.find("pw"), std::string::npos);
  }
  // The count is the same as before the loop, so none of the refused URLs led to a request.
  EXPECT_EQ(server_.requests().size(), served);
}

TEST_F(HttpsClientTest, BodiesAreReadHoweverTheyAreFramed) {
  auto client = make_client(with_timeout(std::chrono::seconds(15)));
  struct Case {
    const char* name;
    std::string method;
    std::string raw;
    bool cut;  // closes the connection after the bytes
    unsigned status;
    std::string body;
    HeaderList headers;
  };
  // Without a length or chunking the body ends where the connection closes, so only that case cuts
  // it. A HEAD answer and a 304 have no body, whatever length is announced, and must complete
  // while the connection is still open. A 103 head is passed over, and its Link header must not
  // appear among the final ones.
  const std::vector<Case> cases = {
      {"until close",
       "GET",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil close",
       true,
       200,
       "until close",
       {{"X-A", "1"}}},
      {"informational first",
       "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-B: 2\r\n\r\nok",
       false,
       201,
       "ok",
       {{"Content-Length", "2"}, {"X-B", "2"}}},
      {"chunked with extension and trailer",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       false,
       200,
       "abcde",
       {{"Transfer-Encoding", "chunked"}, {"X-T", "1"}}},
      {"HEAD with a length",
       "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       false,
       200,
       "",
       {{"Content-Length", "10"}}},
      {"no body by status",
       "GET",
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n",
       false,
       304,
       "",
       {{"ETag", "\"e\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse raw;
    raw.raw = c.raw;
    raw.cut_after_sending = c.cut;
    server_.enqueue(c.method, "/framed", raw);
    HttpsRequest request = get("/framed");
    request.method = c.method;
    const auto started = std::chrono::steady_clock::now();
    auto response = send(*client, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // A client that waited for a body that is not coming would run into its 15-second limit. Five
    // seconds leave room for a slow machine and still tell the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers, c.headers);
  }
  // A body that runs until the close is capped too.
  ScriptedResponse long_body;
  // Eleven bytes against a cap of ten. No length is declared, so the excess can be noticed only by
  // counting while reading.
  long_body.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'x');
  long_body.cut_after_sending = true;
  server_.enqueue("GET", "/framed", long_body);
  HttpsRequest capped = get("/framed");
  capped.max_body_bytes = 10;
  auto response = send(*client, capped);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
}

TEST_F(HttpsClientTest, OwnHostReplacesTheClientsAndFramingHeadersAreRefused) {
  auto client = make_client();
  server_.enqueue("GET", "/host", answer(200));
  HttpsRequest own = get("/host");
  // The given host has no port, unlike the default value, so the record shows which of the two was
  // sent. It must come first and only once, with the other headers in their order behind it.
  own.headers = {{"X-A", "1"}, {"host", "127.0.0.1"}, {"X-B", ""}};
  auto response = send(*client, own);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  auto seen = server_.requests("GET", "/host");
  ASSERT_EQ(seen.size(), 1u);
  // libcurl writes the name of the Host line itself.
  EXPECT_EQ(seen[0].headers, (HeaderList{{"Host", "127.0.0.1"}, {"X-A", "1"}, {"X-B", ""}}));

  // The client computes the framing itself; a second statement about the length could contradict
  // it. Even the matching length 5 is therefore refused.
  for (const HeaderList& headers :
       {HeaderList{{"Content-Length", "5"}}, HeaderList{{"transfer-encoding", "chunked"}}}) {
    HttpsRequest framed = get("/host");
    framed.method = "POST";
    framed.body = "hello";
    framed.headers = headers;
    auto refused = send(*client, framed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, HttpsErrc::invalid_request);
  }
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A listener that never accepts: the kernel completes the TCP handshake, the
// TLS one never comes.
class SilentListener {
 public:
  // The acceptor listens from its construction on. The context is never run, as no accept is ever
  // started.
  SilentListener() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(HttpsClientTest, ConnectTimeLimitCoversTheHandshake) {
  SilentListener silent;
  HttpsClientOptions options;
  // Only the connect limit is shortened. TCP connects at once, so the limit can expire only if it
  // goes on counting through the TLS handshake.
  options.connect_timeout = std::chrono::milliseconds(300);
  auto client = make_client(options);
  HttpsRequest request;
  request.url = silent.url();
  const auto started = std::chrono::steady_clock::now();

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::timed_out) << response.error().message;
  // The text tells which of the two limits ended the request, since both report timed_out.
  EXPECT_NE(response.error().message.find("connecting"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpsClientTest, DestroyingTheClientEndsAHandshakeInFlight) {
  SilentListener silent;
  auto client = make_client();
  asio::io_context context;
  std::optional<Result<HttpsResponse>> result;
  HttpsRequest request;
  request.url = silent.url();
  asio::co_spawn(
      context, client->request(request),
      [&result](std::exception_ptr, Result<HttpsResponse> r) { result.emplace(std::move(r)); });
  // The request is waiting for the server's hello once the context has run a while.
  for (int i = 0; i < 20; ++i) context.run_for(std::chrono::milliseconds(10));
  // Up to 200 ms have passed in 20 steps of 10 ms. A result by now would mean that the request had
  // failed by itself and the reset below would test nothing.
  ASSERT_FALSE(result.has_value());

  // The context is not running at this moment, so destroying the client must not wait for a
  // completion. The run() that follows delivers it.
  client.reset();
  context.run();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpsErrc::shut_down);
}

// Requests from a multi-threaded executor share nothing but the client.
TEST_F(HttpsClientTest, RequestsFromAThreadPool) {
  auto client = make_client();
  server_.on("GET", "/pool", [](const RecordedRequest& r) { return answer(200, r.query); });
  constexpr int kRequests = 16;
  asio::thread_pool pool(2);
  // Completions may run on either pool thread. They write to different slots, and the mutex also
  // keeps them from running their writes at the same time.
  std::mutex mutex;
  std::vector<std::optional<Result<HttpsResponse>>> results(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    HttpsRequest request = get("/pool?n=" + std::to_string(i));
    asio::co_spawn(pool, client->request(std::move(request)),
                   [&, i](std::exception_ptr, Result<HttpsResponse> r) {
                     std::lock_guard lock(mutex);
                     results[static_cast<std::size_t>(i)].emplace(std::move(r));
                   });
  }
  // Waits for all spawned requests, so the results are complete and are read below without the
  // lock.
  pool.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const auto& result = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << (*result).error().message;
    EXPECT_EQ((*result)->body, "n=" + std::to_string(i));
  }
}

TEST_F(HttpsClientTest, GetsReuseOneConnectionAndPostsTakeTheirOwn) {
  auto client = make_client();
  // Handlers set with on answer each round alike, so differences in the connection count come from
  // the client alone.
  server_.on("GET", "/profile",
             [](const RecordedRequest&) { return test::json_response(200, R"({"id":"x"})"); });
  server_.on("POST", "/poll", [](const RecordedRequest&) {
    return test::json_response(400, R"({"error":"authorization_pending"})");
  });
  constexpr std::size_t kRounds = 3;
  for (std::size_t i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto fetched = send(*client, get("/profile"));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(fetched->status, 200u);
  }
  // Three GETs in a row share one connection, which must still be open after each answer.
  EXPECT_EQ(server_.connections(), 1u);
  for (std::size_t i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    HttpsRequest poll = get("/poll");
    poll.method = "POST";
    set_form_body(poll, {{"device_code", "d"}});
    auto response = send(*client, poll);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 400u);
  }
  EXPECT_EQ(server_.requests("POST", "/poll").size(), kRounds);
  // Each POST had a connection of its own; the GETs' connection stayed one.
  EXPECT_EQ(server_.connections(), 1u + kRounds);
  auto again = send(*client, get("/profile"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The count stays at four: the last GET found the first connection still usable, so the POSTs
  // had neither taken nor closed it.
  EXPECT_EQ(server_.connections(), 1u + kRounds);
}

// A connection that dies after reading a POST, before any byte of the answer:
// libcurl would resend a request that went out on a reused connection. A POST
// reaches the service once, and the caller learns that no answer came.
TEST_F(HttpsClientTest, PostIsNeverSentTwice) {
  auto client = make_client();
  server_.on("GET", "/warm", [](const RecordedRequest&) { return answer(204); });
  // Set with on rather than enqueue, so a second attempt would meet the same handler and be
  // recorded as well.
  server_.on("POST", "/token", [](const RecordedRequest&) {
    ScriptedResponse dropped = answer(200);
    dropped.close_connection = true;
    return dropped;
  });
  // A kept connection that a resend would ride on.
  auto warm = send(*client, get("/warm"));
  ASSERT_TRUE(warm.has_value()) << warm.error().message;

  HttpsRequest refresh = get("/token");
  refresh.method = "POST";
  set_form_body(refresh, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
  auto response = send(*client, refresh);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport) << response.error().message;
  // The record counts requests the server has read. A silent resend would make this 2, and a
  // refresh token could be spent without the caller knowing.
  EXPECT_EQ(server_.requests("POST", "/token").size(), 1u);
}

// The request time limit counts from the start: a connect phase that uses up
// its own limit does not start the request's afresh.
TEST_F(HttpsClientTest, RequestTimeLimitCoversTheConnectPhase) {
  SilentListener silent;
  HttpsClientOptions options;
  // The connect limit is more than ten times the limit for the whole request, and the listener
  // never finishes a handshake, so the shorter overall limit has to end the request in the middle
  // of connecting.
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = std::chrono::milliseconds(400);
  auto client = make_client(options);
  HttpsRequest request;
  request.url = silent.url();
  const auto started = std::chrono::steady_clock::now();

  auto response = send(*client, request);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::timed_out) << response.error().message;
  // Naming 400 ms shows that the overall limit was the one that expired.
  EXPECT_NE(response.error().message.find("400 ms"), std::string::npos) << response.error().message;
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  // Far below the 5 seconds of the connect limit, so waiting for that one first would fail here.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

// The head arrived, then the body stalled until the time limit: an answer
// that cannot be read (a device-code poll goes on), not a service that did
// not answer.
TEST_F(HttpsClientTest, BodyStalledAfterTheHeadIsUnreadable) {
  auto client = make_client(with_timeout(std::chrono::milliseconds(400)));
  // Seven of the 100 announced bytes arrive and the connection stays open, so only the time limit
  // can end the wait.
  ScriptedResponse stalled = answer(200, "partial");
  stalled.declared_content_length = 100;  // and the connection is held open
  server_.enqueue("POST", "/stalled", stalled);
  HttpsRequest request = get("/stalled");
  request.method = "POST";

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::body_unreadable) << response.error().message;
}

// The peak resident memory of this process since `reset_peak_memory`.
std::size_t peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB, padded with blanks. substr(6) drops "VmHWM:", and stoull
    // skips the blanks and stops before the unit, so a line with 2048 kB gives 2,097,152 bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Reads the current value, where peak_memory_bytes reads the highest one. It returns 0 when the
// line is not found.
std::size_t resident_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool reset_peak_memory() {
  // On Linux, writing 5 to this file sets the peak back to the present resident size. Without it
  // an earlier test's peak would hide any growth.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The text sits in the stream's buffer until it is flushed; only then can good() tell whether
  // the kernel accepted the write.
  clear.flush();
  return clear.good();
}

// Chunk framing that a client buffering it whole would hold in memory: the
// client ignores extensions, caps trailers with the head, and refuses a chunk
// size longer than any number it can hold. The fake server streams each
// answer in small writes, so the process's peak memory is the client's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

TEST_F(HttpsClientTest, HostileChunkFramingKeepsMemoryBounded) {
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string repeat;
    std::size_t count;
    std::string tail;
    std::optional<HttpsErrc> error;  // none: the answer arrives, body "abc"
  };
  // The raw text is followed by count copies of repeat and then the tail. "X-T: 1" with its line
  // end is 8 bytes, so 64 MiB / 8 = 8,388,608 copies make 64 MiB. The zeros leave the chunk size
  // at 3, yet the digits are too many to be accepted.
  const std::vector<Case> cases = {
      {"256 MiB chunk extension", head + "3;x=", "e", 256 * MiB, "\r\nabc\r\n0\r\n\r\n", {}},
      {"64 MiB of trailers", head + "3\r\nabc\r\n0\r\n", "X-T: 1\r\n", 64 * MiB / 8, "\r\n",
       HttpsErrc::body_unreadable},
      {"64 MiB of leading zeros", head, "0", 64 * MiB, "3\r\nabc\r\n0\r\n\r\n",
       HttpsErrc::body_unreadable},
  };
  auto client = make_client(with_timeout(std::chrono::seconds(60)));
  // Warm up: libcurl's global set-up, the thread and the TLS store are not
  // what is measured.
  server_.enqueue("GET", "/warm", answer(200, "warm"));
  ASSERT_TRUE(send(*client, get("/warm")).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse hostile;
    hostile.raw = c.raw;
    hostile.repeat = c.repeat;
    hostile.repeat_count = c.count;
    hostile.raw_tail = c.tail;
    server_.enqueue("GET", "/hostile", hostile);
    // The peak is reset first and the present size read next, so that both refer to the state just
    // before the request.
    ASSERT_TRUE(reset_peak_memory());
    const std::size_t before = resident_memory_bytes();

    auto response = send(*client, get("/hostile"));

    // The kernel's counts lag by a few pages: a peak can read below `before`.
    const std::size_t peak = peak_memory_bytes();
    // The values are unsigned, so subtracting a larger baseline would wrap round to a huge number;
    // such a case counts as no growth.
    const std::size_t grown = peak > before ? peak - before : 0;
    if (c.error) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, *c.error) << response.error().message;
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body, "abc");
    }
    // AddressSanitizer keeps freed memory in quarantine (256 MiB), so the
    // bound is measured in the plain build only.
    if (!address_sanitizer) {
      // The smallest stream is 64 MiB, so holding even that one whole would go well past the limit
      // of 16 MiB.
      EXPECT_LT(grown, 16 * MiB) << "peak grew by " << grown / 1024 << " KiB";
    }
  }
}

// Passes every connection on [::1]:port to 127.0.0.1:to_port, bytes both ways.
class Ipv6Forwarder {
 public:
  // Each step runs only if those before it succeeded, so error_ keeps the first failure. On
  // failure no thread is started and the test reads error() to skip itself.
  Ipv6Forwarder(std::uint16_t port, std::uint16_t to_port) : to_port_(to_port) {
    const asio::ip::tcp::endpoint here(asio::ip::make_address("::1"), port);
    acceptor_.open(here.protocol(), error_);
    if (!error_) acceptor_.set_option(asio::ip::v6_only(true), error_);
    if (!error_) acceptor_.bind(here, error_);
    if (!error_) acceptor_.listen(asio::socket_base::max_listen_connections, error_);
    if (error_) return;
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Ipv6Forwarder() {
    context_.stop();
    // After a failed set-up there is no thread, and joining a thread object that was never started
    // would throw.
    if (thread_.joinable()) thread_.join();
  }
  Ipv6Forwarder(const Ipv6Forwarder&) = delete;
  Ipv6Forwarder& operator=(const Ipv6Forwarder&) = delete;

  const boost::system::error_code& error() const { return error_; }

 private:
  using Socket = asio::ip::tcp::socket;
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto client = std::make_shared<Socket>(co_await acceptor_.async_accept(with(ec)));
      if (ec) co_return;
      auto upstream = std::make_shared<Socket>(context_);
      const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), to_port_);
      co_await upstream->async_connect(target, with(ec));
      // The client socket is released at the end of the iteration and so closes; the loop goes on
      // with the next connection.
      if (ec) continue;
      // Both directions are spawned, since this coroutine has to go back to accepting. The shared
      // pointers keep the sockets alive until both copies end.
      asio::co_spawn(context_, pump(client, upstream), asio::detached);
      asio::co_spawn(context_, pump(upstream, client), asio::detached);
    }
  }

  static asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> data{};
    boost::system::error_code ec;
    for (;;) {
      auto into = asio::buffer(data);
      const std::size_t n = co_await from->async_read_some(into, with(ec));
      if (ec) break;
      auto out = asio::buffer(data.data(), n);
      co_await asio::async_write(*to, out, with(ec));
      if (ec) break;
    }
    to->shutdown(Socket::shutdown_send, ec);
  }

  std::uint16_t to_port_;
  asio::io_context context_;
  // Created closed, because opening can fail where there is no IPv6; the constructor's body opens
  // it and records the error.
  asio::ip::tcp::acceptor acceptor_{context_};
  std::thread thread_;
  boost::system::error_code error_;
};

// libcurl takes "localhost" as 127.0.0.1 and ::1 and tries them side by side:
// here 127.0.0.1 never answers (a listener whose queue is full drops the
// SYN), ::1 leads to the server, and the request gets through long before
// the connect limit.
TEST_F(HttpsClientTest, UnansweredAddressGivesWayToTheOther) {
  asio::io_context context;
  asio::ip::tcp::acceptor blackhole(context, {asio::ip::make_address("127.0.0.1"), 0});
  // The acceptor already listens with the default queue; calling listen again shortens it to 0.
  blackhole.listen(0);
  // One connection fills a queue of length 0; the next SYN is dropped.
  asio::ip::tcp::socket filler(context);
  filler.connect(blackhole.local_endpoint());
  const std::uint16_t port = blackhole.local_endpoint().port();
  // Takes the same port number on ::1, so a single localhost URL leads to both the silent and the
  // working address.
  Ipv6Forwarder forwarder(port, server_.port());
  if (forwarder.error()) GTEST_SKIP() << "no IPv6 loopback: " << forwarder.error().message();

  server_.on("GET", "/either", [](const RecordedRequest&) { return answer(200, "either"); });
  HttpsClientOptions options;
  options.connect_timeout = std::chrono::seconds(4);
  auto client = make_client(options);
  HttpsRequest request;
  request.url = "https://localhost:" + std::to_string(port) + "/either";
  const auto started = std::chrono::steady_clock::now();

  auto response = send(*client, request);

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "either");
  // Half of the 4-second connect limit. A client that tried the silent address until its time ran
  // out would be too late.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A missing file must fail in create, before any request is made, and the message has to name the
// path so that the setting can be corrected.
TEST(HttpsClientCreate, MissingCaFileIsAnError) {
  HttpsClientOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  auto client = HttpsClient::create(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().message.find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace varnhold
