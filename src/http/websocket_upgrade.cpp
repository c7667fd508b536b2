/*
 * Runs a request through a series of early returns: the first check that fails decides the
 * response, and an empty optional means that all of them passed. The request is only read and no
 * switch happens here, so the caller acts on the result. The order shows to clients: a POST
 * without any upgrade headers gets 405, not 400.
 */
#include "http/websocket_upgrade.hpp"

#include <boost/beast/core/string.hpp>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace varnhold::http {

std::optional<Response> websocket_upgrade_rejection(const Request& request) {
  const Message& message = request.message;
  if (request.protocol == Protocol::http2) {
    // The HTTP/2 form is a CONNECT request, which the route's method check
    // refuses before any handler runs; a GET or HEAD over HTTP/2 cannot switch.
    return text_response(bhttp::status::method_not_allowed, "Request method must be `CONNECT`");
  }
  if (message.method() != bhttp::verb::get) {
    return text_response(bhttp::status::method_not_allowed, "Request method must be `GET`");
  }
  auto connection = message.find(bhttp::field::connection);
  // The missing-field test must come first, since end() may not be dereferenced. A list such as
  // "keep-alive, Upgrade" passes.
  if (connection == message.end() ||
      text::ascii_lower(connection->value()).find("upgrade") == std::string::npos) {
    return text_response(bhttp::status::bad_request, "Connection header did not include 'upgrade'");
  }
  auto upgrade = message.find(bhttp::field::upgrade);
  if (upgrade == message.end() || !boost::beast::iequals(upgrade->value(), "websocket")) {
    return text_response(bhttp::status::bad_request,
                         "`Upgrade` header did not include 'websocket'");
  }
  if (message.find(bhttp::field::sec_websocket_key) == message.end()) {
    return text_response(bhttp::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  auto version = message.find(bhttp::field::sec_websocket_version);
  if (version == message.end() || version->value() != "13") {
    return text_response(bhttp::status::bad_request,
                         "`Sec-WebSocket-Version` header did not include '13'");
  }
  // Beast stores the version as major times ten plus minor, so HTTP/1.0 is 10 and HTTP/1.1 is 11.
  if (message.version() < 11) {
    return text_response(
        bhttp::status::upgrade_required,
        "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

}  // namespace varnhold::http
