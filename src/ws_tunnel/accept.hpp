#pragma once
// Switching an upgraded HTTP/1.1 connection to the relay's WebSocket: the
// limits a tunnel's WebSocket runs under and the handshake itself. The HTTP
// side hands over the bare socket and the upgrade request; what the tunnel
// then does with the WebSocket is session_join.hpp's.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "core/resource_allocator.hpp"
#include "ws_tunnel/protocol.hpp"
#include "ws_tunnel/ws_tunnel.hpp"

namespace varnhold {

// How long the handshake may take.
inline constexpr auto switch_limit = std::chrono::seconds(10);
// Longer than the longest step's wait for the session server's reply.
inline constexpr auto silence_limit = std::chrono::seconds(20);

// The HTTP layer's request message, whose fields live in the request's own
// arena (http::Message; this module does not include http/).
using UpgradeRequest =
    boost::beast::http::request<boost::beast::http::string_body,
                                boost::beast::http::basic_fields<ResourceAllocator<char>>>;
// Adds headers to the 101 answer (the server's security headers).
using SwitchDecorator = std::function<void(boost::beast::websocket::response_type&)>;

// The relay's WebSocket, accepted on `socket` for `upgrade`: messages up to
// `max_tunnel_message`, one frame per write, no pings, handshake within
// `switch_limit`, dropped after `silence_limit` without a byte. None when the
// client sent bytes before the switch (`early_bytes`: they cannot be framed)
// or the handshake failed.
boost::asio::awaitable<std::optional<WebSocket>> accept_tunnel_socket(
    boost::asio::ip::tcp::socket socket, bool early_bytes, const UpgradeRequest& upgrade,
    SwitchDecorator decorate);

}  // namespace varnhold
