#pragma once
// Serving one HTTP/1.1 connection (Boost.Beast) with keep-alive.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>

#include "http/connection.hpp"

namespace varnhold::http {

// Serves requests until the peer closes, a limit is hit or a handler takes the
// connection over. `buffer` holds bytes already read; the stream's expiry
// (the first request's header deadline) is already running. Bodies are
// charged to `slot`, the connection's place in the listener's limits.
boost::asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream,
                                         boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const ConnectionShared> shared,
                                         const ListenerLimits::Slot& slot);

// The status line and header block of `response`, byte for byte as Beast's
// serializer writes them.
std::string serialize_head(const Response& response);

}  // namespace varnhold::http
