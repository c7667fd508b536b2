#pragma once
// Binding the listening socket (core/endpoint.hpp describes where it listens).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace varnhold {

// Resolves `host` with the system resolver (an address literal resolves to
// itself), in the order the resolver returns. No address at all is an error
// "could not resolve to any address".
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_listen_addresses(
    const std::string& host, std::uint16_t port);

// Binds and listens on the first address that accepts; when every attempt
// fails, the error of the last one.
Result<boost::asio::ip::tcp::acceptor> bind_listener(
    boost::asio::io_context& context, const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

}  // namespace varnhold
