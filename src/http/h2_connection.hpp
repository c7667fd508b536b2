#pragma once
// Serving one HTTP/2 cleartext connection (prior knowledge) with nghttp2.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "http/connection.hpp"

namespace varnhold::http {

// Serves the connection until the peer closes it, it stays idle too long or a
// protocol error ends it. `buffer` holds the bytes already read (at least the
// client preface). The connection holds `slot`, its place in the listener's
// limits, for as long as it lives; its streams' bytes are charged to it.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const ConnectionShared> shared,
                                         ListenerLimits::Slot slot);

}  // namespace varnhold::http
