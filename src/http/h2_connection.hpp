#pragma once
// Serving one HTTP/2 cleartext connection (prior knowledge) with nghttp2.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>

#include "http/connection.hpp"

namespace varnhold::http {

// What an open stream costs whatever it sends (its Request, the stream's state
// here and in nghttp2), charged to the request budget until its request is
// answered; a stream that finds no room is refused (REFUSED_STREAM). Measured:
// 10,000 h2c connections with 100 open streams each took 639 MiB more than as
// many idle ones, about 0.7 KiB a stream.
inline constexpr std::size_t h2_stream_floor_bytes = 1024;

// Serves the connection until the peer closes it, it stays idle too long or a
// protocol error ends it. `buffer` holds the bytes already read (at least the
// client preface). The connection holds `slot`, its place in the listener's
// limits, for as long as it lives; its streams' bytes are charged to it.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const ConnectionShared> shared,
                                         ListenerLimits::Slot slot);

}  // namespace varnhold::http
