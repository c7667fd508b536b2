#pragma once
// Serving one HTTP/1.1 connection (Boost.Beast) with keep-alive.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "http/connection.hpp"
#include "http/deadline.hpp"

namespace varnhold::http {

// Serves requests until the peer closes, a limit is hit or a handler takes the
// connection over. `buffer` holds bytes already read; `deadline` watches
// `socket` and is already running (the first request's header deadline).
// Bodies are charged to `slot`, the connection's place in the listener's
// limits. All four belong to the caller and outlive the returned task.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                                         boost::beast::flat_buffer& buffer,
                                         std::shared_ptr<const ConnectionShared> shared,
                                         const ListenerLimits::Slot& slot);

}  // namespace varnhold::http
