/*
 * Builds the relay's responses in layers: `answer` takes version and keep-alive from the request,
 * `failure` adds a JSON body to that, and the named helpers only choose the status and error name.
 */
#include "relay/answers.hpp"

#include <boost/beast/http/field.hpp>

#include "core/json.hpp"

namespace varnhold::relay {
namespace {
namespace http = boost::beast::http;
}  // namespace

LocalResponse answer(const LocalRequest& request, http::status status) {
  LocalResponse response(status, request.version());
  response.set(http::field::server, "varnhold-relay");
  response.keep_alive(request.keep_alive());
  return response;
}

LocalResponse failure(const LocalRequest& request, http::status status, std::string_view error,
                      std::string_view message) {
  LocalResponse response = answer(request, status);
  json::OrderedJson body;
  body["error"] = error;
  body["errorMessage"] = message;
  response.set(http::field::content_type, "application/json; charset=utf-8");
  // Invalid UTF-8 in a message is replaced by U+FFFD; the default handler would throw instead of
  // giving the client an answer.
  response.body() = body.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
  // Must follow the body, because it sets Content-Length from the body's size at this moment.
  response.prepare_payload();
  return response;
}

LocalResponse forbidden(const LocalRequest& request, std::string_view message) {
  return failure(request, http::status::forbidden, "ForbiddenOperationException", message);
}

LocalResponse bad_request(const LocalRequest& request, std::string_view message) {
  return failure(request, http::status::bad_request, "IllegalArgumentException", message);
}

LocalResponse unavailable(const LocalRequest& request, std::string_view message) {
  return failure(request, http::status::service_unavailable, "ServiceUnavailableException",
                 message);
}

}  // namespace varnhold::relay
