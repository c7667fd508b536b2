#pragma once
// The checks a request must pass before it may switch to WebSocket, with the
// framework's fixed answers, in this order:
//
//   HTTP/1.x:
//   405 "Request method must be `GET`"                       not GET (HEAD too)
//   400 "Connection header did not include 'upgrade'"        Connection lacks the word
//   400 "`Upgrade` header did not include 'websocket'"       Upgrade is not websocket
//   400 "`Sec-WebSocket-Key` header missing"
//   400 "`Sec-WebSocket-Version` header did not include '13'"
//   426 "WebSocket request couldn't be upgraded since no upgrade state was present"
//                                                            HTTP/1.0 cannot switch
//   HTTP/2:
//   405 "Request method must be `CONNECT`"                   every request (no tunnel over h2)
//
// Header values are compared without letter case; Connection passes when its
// value contains "upgrade" anywhere.

#include <optional>

#include "http/message.hpp"

namespace varnhold::http {

std::optional<Response> websocket_upgrade_rejection(const Request& request);

}  // namespace varnhold::http
