#pragma once
// The address a request came from, as events record it.

#include <string>

#include "http/message.hpp"

namespace varnhold {

// The client's address, "192.0.2.7" or "2001:db8::1" (an IPv4 address mapped
// into IPv6 as IPv4): the TCP peer's, or behind the trusted reverse proxy the
// one it forwarded for; empty when the request came from no socket.
std::string client_address(const http::Request& request);

}  // namespace varnhold
