#pragma once
// The WebSocket stream types of the program, each instantiated once, in
// core/websocket_streams.cpp; every other file sees them as extern templates
// and compiles only the member templates it uses itself.
//
// - WebSocketStream: over plain TCP (the tunnel's server end, the relay's
//   plain connection);
// - TlsWebSocketStream (core/tls_websocket_stream.hpp): over TLS over TCP
//   (the relay's `wss://` connection).
//
// Asio's TLS stream itself cannot be instantiated as a whole over a
// tcp_stream (its move assignment is ill-formed there), so it is instantiated
// only as far as the WebSocket stream over it uses it.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace varnhold {

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

}  // namespace varnhold

extern template class boost::beast::websocket::stream<boost::beast::tcp_stream>;
