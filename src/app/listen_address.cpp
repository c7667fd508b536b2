/*
 * Turns a host and port into TCP endpoints and opens a listening socket on one of them. The
 * resolver's order is kept and bind_listener tries the list from the front, so that order decides
 * which address is used.
 */
#include "app/listen_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace varnhold {
namespace asio = boost::asio;
using asio::ip::tcp;

Result<std::vector<tcp::endpoint>> resolve_listen_addresses(const std::string& host,
                                                            std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and bind_listener
  // would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: a machine with only loopback configured must still be
  // able to listen on "localhost".
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the actual reason is in errno.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail("failed to lookup address information: " + text);
  }
  std::vector<tcp::endpoint> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // Copies the address into the endpoint's own storage, so it stays valid after freeaddrinfo;
    // the family check above ensures that it fits.
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    addresses.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) {
    return fail("could not resolve to any address",
                std::make_error_code(std::errc::invalid_argument));
  }
  return addresses;
}

Result<tcp::acceptor> bind_listener(asio::io_context& context,
                                    const std::vector<tcp::endpoint>& addresses) {
  // This is the error returned for an empty list.
  std::error_code last = std::make_error_code(std::errc::invalid_argument);
  for (const auto& endpoint : addresses) {
    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Must come before bind to have an effect on it. Each step runs only if the ones before it
    // succeeded.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(1024, ec);
    if (!ec) return acceptor;
    last = ec;
  }
  return fail(last);
}

}  // namespace varnhold
