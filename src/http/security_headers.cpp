#include "http/security_headers.hpp"

#include <memory>

namespace varnhold::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<Response> add_headers(std::shared_ptr<const std::string> csp, Request& request,
                                      const Handler& next) {
  Response response = co_await next(request);
  apply_security_headers(response, *csp);
  co_return response;
}

}  // namespace

std::string content_security_policy(std::string_view avatar_origin) {
  std::string csp = "default-src 'self'; img-src 'self' ";
  csp += avatar_origin;
  csp +=
      "; connect-src 'self'; style-src 'self'; script-src 'self'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'self'";
  return csp;
}

void apply_security_headers(bhttp::fields& headers, std::string_view csp) {
  // fields::set removes every earlier value of the name before inserting.
  headers.set(bhttp::field::cache_control, "no-store");
  headers.set("content-security-policy", csp);
  headers.set("x-content-type-options", "nosniff");
  headers.set("referrer-policy", "no-referrer");
  headers.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
}

Layer security_headers(std::string_view avatar_origin) {
  auto csp = std::make_shared<const std::string>(content_security_policy(avatar_origin));
  return [csp](Request& request, const Handler& next) { return add_headers(csp, request, next); };
}

}  // namespace varnhold::http
