// varnhold-relay: the reference relay client of the tunnelled session join.
//
//   VARNHOLD_API_KEY=... varnhold-relay --server http://127.0.0.1:8080
//       --uuid <account uuid> --server-id <server hash> [--session-server host:port]
//   varnhold-relay --api-key-file key.txt ...
//
// Opens GET /api/authenticate as a WebSocket, connects to the session server
// itself and copies bytes both ways until the server's text line arrives,
// which it prints. Exit status: 0 for "VARNHOLD/1 OK", 1 for an error line or
// a failure, 2 when the server refused the switch (its HTTP status is printed).
// The API key is never taken from the command line, where other users of the
// machine could read it.

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

constexpr int exit_ok = 0;
constexpr int exit_error = 1;
constexpr int exit_refused = 2;

struct Options {
  std::string server_host;
  std::string server_port = "80";
  std::string uuid;
  std::string server_id;
  std::string session_host = "sessionserver.mojang.com";
  std::string session_port = "443";
  std::string api_key;
};

void usage() {
  std::fputs(
      "usage: varnhold-relay --server http://HOST[:PORT] --uuid UUID --server-id ID\n"
      "                      [--session-server HOST:PORT] [--api-key-file FILE]\n"
      "The API key is read from --api-key-file or the VARNHOLD_API_KEY variable.\n",
      stderr);
}

// "host:port" split at the last colon.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return true;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--api-key") {
      std::fputs("varnhold-relay: the API key is not taken from the command line\n", stderr);
      return std::nullopt;
    }
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return std::nullopt;
    values[name] = argv[++i];
  }
  Options options;
  std::string server = values["--server"];
  for (std::string_view scheme : {"http://", "ws://"}) {
    if (server.rfind(scheme, 0) == 0) server = server.substr(scheme.size());
  }
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (server.empty()) return std::nullopt;
  if (!split_host_port(server, options.server_host, options.server_port)) {
    options.server_host = server;
  }
  options.uuid = values["--uuid"];
  options.server_id = values["--server-id"];
  if (options.uuid.empty() || options.server_id.empty()) return std::nullopt;
  if (values.contains("--session-server") &&
      !split_host_port(values["--session-server"], options.session_host, options.session_port)) {
    return std::nullopt;
  }
  if (values.contains("--api-key-file")) {
    std::ifstream file(values["--api-key-file"]);
    if (!file) {
      std::fputs("varnhold-relay: cannot read the API key file\n", stderr);
      return std::nullopt;
    }
    std::getline(file, options.api_key);
  } else if (const char* key = std::getenv("VARNHOLD_API_KEY")) {
    options.api_key = key;
  }
  while (!options.api_key.empty() &&
         (options.api_key.back() == '\r' || options.api_key.back() == ' ')) {
    options.api_key.pop_back();
  }
  if (options.api_key.empty()) {
    std::fputs("varnhold-relay: no API key (--api-key-file or VARNHOLD_API_KEY)\n", stderr);
    return std::nullopt;
  }
  return options;
}

class Relay {
 public:
  Relay(asio::io_context& io, websocket::stream<beast::tcp_stream>& ws, tcp::socket& upstream)
      : io_(io), ws_(ws), upstream_(upstream) {}

  // Server → session server, until the result line and the close.
  asio::awaitable<void> from_server() {
    error_code ec;
    for (;;) {
      beast::flat_buffer message;
      co_await ws_.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (ws_.got_text()) {
        result_ = beast::buffers_to_string(message.data());
        continue;  // the server's close follows
      }
      auto bytes = message.data();
      co_await asio::async_write(upstream_, bytes, asio::redirect_error(asio::use_awaitable, ec));
      // A lost session-server connection is for the server to notice (it
      // times out); the WebSocket stays open for the result line.
    }
    upstream_.close(ec);
    io_.stop();
  }

  // Session server → server. The session server's end changes nothing: the
  // WebSocket stays open until the result line arrives.
  asio::awaitable<void> from_session_server() {
    std::array<char, 16384> chunk;
    error_code ec;
    for (;;) {
      auto space = asio::buffer(chunk);
      std::size_t n =
          co_await upstream_.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ws_.binary(true);
      auto bytes = asio::buffer(chunk.data(), n);
      co_await ws_.async_write(bytes, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  const std::optional<std::string>& result() const { return result_; }

 private:
  asio::io_context& io_;
  websocket::stream<beast::tcp_stream>& ws_;
  tcp::socket& upstream_;
  std::optional<std::string> result_;
};

int run(const Options& options) {
  asio::io_context io;
  tcp::resolver resolver(io);
  websocket::stream<beast::tcp_stream> ws(io);
  error_code ec;
  auto server_endpoints = resolver.resolve(options.server_host, options.server_port, ec);
  if (!ec) beast::get_lowest_layer(ws).connect(server_endpoints, ec);
  if (ec) {
    fmt::print(stderr, "varnhold-relay: cannot connect to the server: {}\n", ec.message());
    return exit_error;
  }
  // TLS handshakes are many small records each way: Nagle's algorithm would
  // hold each one back for the peer's delayed acknowledgement.
  error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "Bearer " + options.api_key);
  }));
  ws.read_message_max(64 * 1024);
  const std::string target = "/api/authenticate?uuid=" + percent_encode(options.uuid) +
                             "&server_id=" + percent_encode(options.server_id);
  websocket::response_type response;
  ws.handshake(response, options.server_host + ":" + options.server_port, target, ec);
  if (ec) {
    if (response.result_int() != 0) {
      fmt::print("HTTP {}\n", response.result_int());
      return exit_refused;
    }
    fmt::print(stderr, "varnhold-relay: WebSocket handshake failed: {}\n", ec.message());
    return exit_error;
  }

  tcp::socket upstream(io);
  auto session_endpoints = resolver.resolve(options.session_host, options.session_port, ec);
  if (!ec) asio::connect(upstream, session_endpoints, ec);
  if (!ec) upstream.set_option(tcp::no_delay(true), ignored);
  if (ec) {
    // Without the session server the join cannot succeed; the server reports
    // it after its handshake time limit, so wait for that line.
    fmt::print(stderr, "varnhold-relay: cannot connect to the session server: {}\n", ec.message());
  }

  Relay relay(io, ws, upstream);
  asio::co_spawn(io, relay.from_server(), asio::detached);
  if (upstream.is_open()) asio::co_spawn(io, relay.from_session_server(), asio::detached);
  io.run();

  if (!relay.result()) {
    std::fputs("varnhold-relay: the tunnel ended without a result\n", stderr);
    return exit_error;
  }
  fmt::print("{}\n", *relay.result());
  return *relay.result() == "VARNHOLD/1 OK" ? exit_ok : exit_error;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse(argc, argv);
  if (!options) {
    usage();
    return exit_error;
  }
  try {
    return run(*options);
  } catch (const std::exception& error) {
    fmt::print(stderr, "varnhold-relay: {}\n", error.what());
    return exit_error;
  }
}
