#include "ws_tunnel/accept.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <utility>

namespace varnhold {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<std::optional<WebSocket>> accept_tunnel_socket(asio::ip::tcp::socket socket,
                                                               bool early_bytes,
                                                               const UpgradeRequest& upgrade,
                                                               SwitchDecorator decorate) {
  // A client must wait for the switch before sending WebSocket data.
  if (early_bytes) co_return std::nullopt;

  WebSocket ws(beast::tcp_stream(std::move(socket)));
  ws.read_message_max(max_tunnel_message);
  // One write of the TLS layer goes out as one message in one frame.
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
  // A client that stops reading cannot hold the switch (or later the close)
  // open; one that goes silent is dropped. The tunnel's own hard limit covers
  // the rest.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = switch_limit;
  limits.idle_timeout = silence_limit;
  limits.keep_alive_pings = false;
  ws.set_option(limits);

  beast::error_code ec;
  co_await ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::optional<WebSocket>(std::move(ws));
}

}  // namespace varnhold
