#include "relay/screening.hpp"

#include <fmt/core.h>

#include <string>

#include "core/endpoint.hpp"
#include "core/text.hpp"
#include "relay/local_guard.hpp"

namespace varnhold::relay {
namespace {
namespace http = boost::beast::http;
}  // namespace

std::optional<LocalResponse> screen(const LocalRequest& request,
                                    const boost::asio::ip::tcp::endpoint& bound) {
  // A page whose name was rebound to 127.0.0.1 reaches this port as its own
  // origin; only the Host field still shows the page's name.
  if (request.count(http::field::host) != 1 || !names_listener(request[http::field::host], bound)) {
    const Endpoint shown{bound.address().to_string(), std::to_string(bound.port())};
    return failure(request, http::status::misdirected_request, "MisdirectedRequestException",
                   fmt::format("this relay answers only requests for {} or localhost:{} (the "
                               "Host header)",
                               shown.authority(), shown.port));
  }
  if (request.target() != "/session/minecraft/join") {
    return failure(request, http::status::not_found, "NotFoundException",
                   "only POST /session/minecraft/join is served here");
  }
  if (request.method() != http::verb::post) {
    // Also a browser's preflight (OPTIONS): no Access-Control-* header is
    // ever sent, so no page is allowed to follow it.
    LocalResponse response =
        failure(request, http::status::method_not_allowed, "MethodNotAllowedException", "use POST");
    response.set(http::field::allow, "POST");
    return response;
  }
  // Forms and no-cors fetches can send only text/plain, form-urlencoded or
  // multipart bodies.
  if (request.count(http::field::content_type) != 1 ||
      !is_json_media_type(request[http::field::content_type])) {
    return failure(request, http::status::unsupported_media_type, "UnsupportedMediaTypeException",
                   "the join request must be sent with Content-Type: application/json");
  }
  if (request.count(http::field::origin) != 0) {
    return forbidden(request,
                     "requests from web pages are refused: this request carries an Origin header");
  }
  const auto [first, last] = request.equal_range("Sec-Fetch-Site");
  for (auto field = first; field != last; ++field) {
    if (text::trim_ows(field->value()) != "none") {
      return forbidden(request,
                       "requests from web pages are refused: Sec-Fetch-Site is not \"none\"");
    }
  }
  return std::nullopt;
}

}  // namespace varnhold::relay
