#pragma once
// The hand-over of an HTTP/1.1 connection whose request asked to switch
// protocols: what the taker receives (`Handoff`) and the taker itself
// (`Takeover`, set on a 101 response as `Response::takeover`). Only the taker
// and the connection need this header.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <type_traits>

#include "http/message.hpp"

namespace varnhold::http {

// The socket, any bytes already read past the request, and the request.
struct Handoff {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer leftover;  // bytes read past the request
  Request request;
};

// Takes over the connection; the connection stops serving HTTP once it has
// called this.
using Takeover = std::function<void(Handoff&&)>;
static_assert(std::is_same_v<Takeover, decltype(Response::takeover)>);

}  // namespace varnhold::http
