#pragma once
// Test harness for the HTTP layer: a server on 127.0.0.1 (port 0) running a
// test handler on its own runtime, and two real clients, HTTP/1.1 (Beast) and
// h2c with prior knowledge (libnghttp2 client session). Every client call is
// bounded by the client's time limit, so a broken server fails a test instead
// of hanging it.
//
//   TestServer server(handler);              // serving until destroyed
//   H1Client h1(server.port());
//   auto r = h1.request(get("/"));
//   H2Client h2(server.port());
//   auto rs = h2.send({get("/a"), get("/b")});  // concurrent streams

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"

struct nghttp2_session;

namespace varnhold::test {

using namespace std::chrono_literals;

// `serve` on 127.0.0.1 with an OS-chosen port, on a runtime of `threads`
// contexts. The destructor stops the runtime; open connections die with it.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {},
                      std::size_t threads = 2);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The listener's caps and counters (open connections, reserved bytes).
  const http::ListenerLimits& limits() const { return *limits_; }

 private:
  std::shared_ptr<http::ListenerLimits> limits_;
  http::Runtime runtime_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

std::string lower_case(std::string_view text);

struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string method_, std::string target_, std::string body_ = {},
                std::vector<std::pair<std::string, std::string>> headers_ = {})
      : method(std::move(method_)),
        target(std::move(target_)),
        body(std::move(body_)),
        headers(std::move(headers_)) {}

  std::string method = "GET";
  std::string target = "/";
  std::string body;
  // Extra header fields; names in any case (sent lower-case over h2c).
  std::vector<std::pair<std::string, std::string>> headers;
  // h2c only: the request's stream stays open, its body never sent.
  bool body_never_ends = false;
};

// A GET of `target` with no extra headers.
inline ClientRequest get(std::string target) {
  return ClientRequest("GET", std::move(target));
}

struct ClientResponse {
  unsigned status = 0;
  // Header fields in arrival order, names lower-case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, if present.
  std::optional<std::string> header(std::string_view name) const;
};

// An HTTP/1.1 client on one kept-alive connection.
class H1Client {
 public:
  // Connects at once (throws on failure, which fails the test).
  explicit H1Client(std::uint16_t port, std::chrono::milliseconds timeout = 10s);

  // Writes the request (Host and, when there is a body, Content-Length are
  // added) and reads the answer. A HEAD request reads no body.
  Result<ClientResponse> request(const ClientRequest& request);
  // Raw access for malformed, partial or hand-framed requests.
  Result<void> write_raw(std::string_view bytes);
  Result<ClientResponse> read_response(bool head_request = false);
  // Bytes read past the last response (for example after a protocol switch).
  std::string take_buffered();
  // Reads up to `size` raw bytes (at least one) from the connection.
  Result<std::string> read_raw(std::size_t size);
  // True when the server closes the connection within `limit`; any bytes it
  // still sends are read and discarded.
  bool wait_closed(std::chrono::milliseconds limit);
  // Like wait_closed, but a connection still open after `limit` stays usable.
  bool closed_within(std::chrono::milliseconds limit);
  void close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_;
};

// An h2c (prior knowledge) client on one connection, built on libnghttp2.
class H2Client {
 public:
  // Connects and sends the preface and SETTINGS with the first request.
  explicit H2Client(std::uint16_t port, std::chrono::milliseconds timeout = 10s);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends every request at once, each on its own stream, and waits for all
  // answers; results are in request order. A stream that did not end with a
  // complete response (reset, connection lost, time limit) gives an error.
  std::vector<Result<ClientResponse>> send(const std::vector<ClientRequest>& requests);
  Result<ClientResponse> send(const ClientRequest& request);
  // Submits and writes a request without waiting for its answer.
  void send_without_waiting(const ClientRequest& request);
  // True when the server ends the connection within `limit`.
  bool wait_closed(std::chrono::milliseconds limit);
  bool goaway_received() const { return goaway_; }

 private:
  struct Stream {
    ClientResponse response;
    std::string body;
    std::size_t sent = 0;
    bool complete = false;
    bool closed = false;
    bool awaited = false;  // a send() is waiting for it
    std::uint32_t error_code = 0;
  };

  std::int32_t submit(const ClientRequest& request);
  bool pump(std::size_t& pending, std::chrono::milliseconds limit);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  std::string authority_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t* pending_ = nullptr;  // streams the current send() waits for
  bool goaway_ = false;
  bool ended_ = false;  // the connection is gone

  friend struct H2Callbacks;
};

}  // namespace varnhold::test
