#pragma once
// The WebSocket stream over TLS over TCP, instantiated once in
// core/websocket_streams.cpp (see core/websocket_streams.hpp).

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace varnhold {

using TlsWebSocketStream =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

}  // namespace varnhold

extern template class boost::beast::websocket::stream<
    boost::asio::ssl::stream<boost::beast::tcp_stream>>;
