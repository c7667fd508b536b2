#pragma once
// What a 101 response's taker receives from the HTTP/1.1 connection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/message.hpp"

namespace varnhold::http {

struct Handoff {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer leftover;  // bytes read past the request
  Request request;
};

}  // namespace varnhold::http
