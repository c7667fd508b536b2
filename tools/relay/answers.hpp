#pragma once
// What `serve` answers: HTTP/1.1 through Beast, and every failure in the
// session server's own shape ({"error","errorMessage"}), which client
// libraries show to the user.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

namespace varnhold::relay {

using LocalRequest = boost::beast::http::request<boost::beast::http::string_body>;
using LocalResponse = boost::beast::http::response<boost::beast::http::string_body>;

// An empty answer with `status`, keeping the connection as the request asks.
LocalResponse answer(const LocalRequest& request, boost::beast::http::status status);

// {"error": error, "errorMessage": message} with `status`.
LocalResponse failure(const LocalRequest& request, boost::beast::http::status status,
                      std::string_view error, std::string_view message);

// 403 ForbiddenOperationException.
LocalResponse forbidden(const LocalRequest& request, std::string_view message);
// 400 IllegalArgumentException.
LocalResponse bad_request(const LocalRequest& request, std::string_view message);
// 503 ServiceUnavailableException.
LocalResponse unavailable(const LocalRequest& request, std::string_view message);

}  // namespace varnhold::relay
