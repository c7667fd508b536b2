#pragma once
// The address a request came from, as events record it.

#include <string>

#include "http/message.hpp"

namespace varnhold {

// The TCP peer's address ("192.0.2.7", "2001:db8::1"; an IPv4 address mapped
// into IPv6 as IPv4); empty when the request came from no socket.
std::string client_address(const http::Request& request);

}  // namespace varnhold
