#include "relay/tunnel_client.hpp"

#include <fmt/core.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <concepts>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "core/tls_client.hpp"
#include "core/tls_peer_name.hpp"
#include "core/with_error_code.hpp"

namespace varnhold::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// Both connections of one tunnel, shared by its two copying directions.
template <class Socket>
struct Tunnel {
  Tunnel(const asio::any_io_executor& executor,
         std::shared_ptr<asio::ssl::context> tls) requires std::same_as<Socket, TlsSocket>
      : tls_context(std::move(tls)), ws(executor, *tls_context), upstream(executor) {}
  explicit Tunnel(const asio::any_io_executor& executor) requires std::same_as<Socket, PlainSocket>
      : ws(executor), upstream(executor) {}

  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that uses it
  Socket ws;
  beast::tcp_stream upstream;
  std::optional<std::string> result;
  std::string ended_by;
};

// Varnhold → session server, until the result line and the close.
template <class Socket>
asio::awaitable<void> from_server(std::shared_ptr<Tunnel<Socket>> tunnel) {
  error_code ec;
  for (;;) {
    beast::flat_buffer message;
    co_await tunnel->ws.async_read(message, with(ec));
    if (ec) break;
    if (tunnel->ws.got_text()) {
      tunnel->result = beast::buffers_to_string(message.data());
      continue;  // Varnhold's close follows
    }
    if (!tunnel->upstream.socket().is_open()) continue;
    auto bytes = message.data();
    co_await asio::async_write(tunnel->upstream, bytes, with(ec));
    // A lost session-server connection is for Varnhold to notice (it times
    // out); the WebSocket stays open for the result line.
  }
  if (ec != websocket::error::closed) tunnel->ended_by = ec.message();
  tunnel->upstream.close();
}

// Session server → Varnhold. The session server's end changes nothing: the
// WebSocket stays open until the result line arrives.
template <class Socket>
asio::awaitable<void> from_session_server(std::shared_ptr<Tunnel<Socket>> tunnel) {
  std::array<char, 16384> chunk;
  error_code ec;
  for (;;) {
    auto space = asio::buffer(chunk);
    std::size_t n = co_await tunnel->upstream.async_read_some(space, with(ec));
    if (ec) co_return;
    tunnel->ws.binary(true);
    auto bytes = asio::buffer(chunk.data(), n);
    co_await tunnel->ws.async_write(bytes, with(ec));
    if (ec) co_return;
  }
}

JoinOutcome outcome(JoinOutcome::Kind kind, std::string text, unsigned status = 0) {
  return JoinOutcome{.kind = kind, .status = status, .text = std::move(text)};
}

// A query string value: RFC 3986 unreserved bytes kept, every other byte %XX.
std::string query_value(std::string_view value) {
  return text::percent_encode(value, "-_.~");
}

// The TLS client configuration for Varnhold: the system's trust store or the
// given CA file.
Result<std::shared_ptr<asio::ssl::context>> tls_context(const Connection& connection) {
  auto context = connection.ca_file ? make_tls_client_context(CaFileTrust{*connection.ca_file})
                                    : make_tls_client_context(SystemTrustStore{});
  if (!context) return fail(fmt::format("cannot set up TLS: {}", context.error().message));
  return context;
}

// Everything after the TCP connection to Varnhold (and its TLS handshake).
template <class Socket>
asio::awaitable<JoinOutcome> relay(std::shared_ptr<Tunnel<Socket>> tunnel,
                                   const Connection& connection, const std::string& uuid,
                                   const std::string& server_id,
                                   const std::function<void(std::string_view)>& note,
                                   const JoinLimits& limits) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string where = connection.server.authority();
  auto& server_stream = beast::get_lowest_layer(tunnel->ws);
  error_code ec;
  tunnel->ws.set_option(websocket::stream_base::decorator(
      [key = connection.api_key](websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + key);
      }));
  tunnel->ws.read_message_max(max_tunnel_message);
  const std::string target =
      "/api/authenticate?uuid=" + query_value(uuid) + "&server_id=" + query_value(server_id);
  websocket::response_type response;
  server_stream.expires_after(limits.upgrade);
  co_await tunnel->ws.async_handshake(response, where, target, with(ec));
  if (ec) {
    if (response.result_int() != 0) {
      co_return outcome(JoinOutcome::Kind::refused, "", response.result_int());
    }
    co_return outcome(JoinOutcome::Kind::unreachable,
                      fmt::format("WebSocket handshake with {} failed: {}", where, ec.message()));
  }
  // One deadline for the whole exchange: a stalled peer cannot hold the relay.
  server_stream.expires_after(limits.tunnel);

  tcp::resolver resolver(executor);
  const Endpoint& session = connection.session_server;
  auto session_addresses = co_await resolver.async_resolve(session.host, session.port, with(ec));
  if (!ec) {
    tunnel->upstream.expires_after(limits.tunnel);
    co_await tunnel->upstream.async_connect(session_addresses, with(ec));
  }
  if (ec) {
    // Without the session server the join cannot succeed; Varnhold reports it
    // after its handshake time limit, so wait for that line.
    note(fmt::format("cannot connect to the session server {}: {}", session.authority(),
                     ec.message()));
    tunnel->upstream.close();
  } else {
    error_code ignored;
    tunnel->upstream.socket().set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, from_session_server(tunnel), asio::detached);
  }
  co_await from_server(tunnel);

  if (!tunnel->result) {
    std::string why = tunnel->ended_by.empty() ? "closed" : tunnel->ended_by;
    co_return outcome(JoinOutcome::Kind::no_result,
                      fmt::format("the tunnel ended without a result ({})", why));
  }
  co_return outcome(JoinOutcome::Kind::result, *tunnel->result);
}

// Connects to Varnhold (with TLS for a TlsSocket), then relays.
template <class Socket>
asio::awaitable<JoinOutcome> open_and_relay(std::shared_ptr<Tunnel<Socket>> tunnel,
                                            const tcp::resolver::results_type& addresses,
                                            const Connection& connection, const std::string& uuid,
                                            const std::string& server_id,
                                            const std::function<void(std::string_view)>& note,
                                            const JoinLimits& limits) {
  const std::string where = connection.server.authority();
  auto& server_stream = beast::get_lowest_layer(tunnel->ws);
  error_code ec;
  server_stream.expires_after(limits.connect);
  co_await server_stream.async_connect(addresses, with(ec));
  if (ec) {
    co_return outcome(JoinOutcome::Kind::unreachable,
                      fmt::format("cannot connect to {}: {}", where, ec.message()));
  }
  // TLS handshakes are many small records each way: Nagle's algorithm would
  // hold each one back for the peer's delayed acknowledgement.
  error_code ignored;
  server_stream.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::same_as<Socket, TlsSocket>) {
    auto& tls = tunnel->ws.next_layer();
    if (!set_tls_peer_name(tls.native_handle(), connection.server.host)) {
      co_return outcome(JoinOutcome::Kind::unreachable,
                        fmt::format("{} cannot name a TLS server", connection.server.host));
    }
    co_await tls.async_handshake(asio::ssl::stream_base::client, with(ec));
    if (ec) {
      co_return outcome(JoinOutcome::Kind::unreachable,
                        fmt::format("TLS handshake with {} failed: {}", where, ec.message()));
    }
  }
  co_return co_await relay(tunnel, connection, uuid, server_id, note, limits);
}

}  // namespace

asio::awaitable<JoinOutcome> join_through_varnhold(const Connection& connection, std::string uuid,
                                                   std::string server_id,
                                                   std::function<void(std::string_view)> note,
                                                   JoinLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver resolver(executor);
  auto addresses =
      co_await resolver.async_resolve(connection.server.host, connection.server.port, with(ec));
  if (ec) {
    co_return outcome(JoinOutcome::Kind::unreachable,
                      fmt::format("cannot resolve {}: {}", connection.server.host, ec.message()));
  }
  if (!connection.tls) {
    auto tunnel = std::make_shared<Tunnel<PlainSocket>>(executor);
    co_return co_await open_and_relay(tunnel, addresses, connection, uuid, server_id, note, limits);
  }
  auto context = tls_context(connection);
  if (!context) co_return outcome(JoinOutcome::Kind::unreachable, context.error().message);
  auto tunnel = std::make_shared<Tunnel<TlsSocket>>(executor, *context);
  co_return co_await open_and_relay(tunnel, addresses, connection, uuid, server_id, note, limits);
}

}  // namespace varnhold::relay
