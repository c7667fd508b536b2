#pragma once
// The screening of every request to `serve` before its body is read or
// Varnhold is asked: only a join that a program sent itself passes. Whatever a
// web page can make a browser send fails one of these checks (local_guard.hpp).

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "relay/answers.hpp"

namespace varnhold::relay {

// The answer to anything but such a join, or none; `bound` is the address and
// port that `serve` listens on.
std::optional<LocalResponse> screen(const LocalRequest& request,
                                    const boost::asio::ip::tcp::endpoint& bound);

}  // namespace varnhold::relay
