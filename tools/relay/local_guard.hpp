#pragma once
// The checks that keep `serve` answering programs only. A web page can make
// the browser send a form (enctype text/plain) or a no-cors fetch to any
// loopback port, and with DNS rebinding even read the answers; what a browser
// cannot do is send such a request without the marks checked here.

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace varnhold::relay {

// Whether a Host field value names the listening endpoint: its address (an
// IPv6 one in brackets) or "localhost" in any case, with its port; a value
// without a port names port 80. Any other name is what DNS rebinding sends.
bool names_listener(std::string_view host, const boost::asio::ip::tcp::endpoint& bound);

// Whether a Content-Type value is application/json (any case), with or
// without parameters. Forms and no-cors fetches cannot send this type.
bool is_json_media_type(std::string_view content_type);

}  // namespace varnhold::relay
