// The one instantiation of each WebSocket stream type (core/websocket_streams.hpp).
#include "core/websocket_streams.hpp"

#include "core/tls_websocket_stream.hpp"

template class boost::beast::websocket::stream<boost::beast::tcp_stream>;
template class boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;
