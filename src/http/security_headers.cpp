/*
 * Builds a layer that puts a fixed set of security headers on the answers passing through it. The
 * policy text and a ready-made header block are computed once, when the layer is created, and
 * shared by its requests. HTTP/1 answers get a pointer to that block, while answers of other
 * protocols have the fields set one by one.
 */
#include "http/security_headers.hpp"

#include <memory>

namespace varnhold::http {

namespace asio = boost::asio;

namespace {

struct SecurityHeaders {
  std::string csp;
  HeaderBlock block;
};

// Takes the shared handle by value so that the coroutine frame keeps the headers alive while next
// is awaited.
asio::awaitable<Response> add_headers(std::shared_ptr<const SecurityHeaders> headers,
                                      Request& request, const Handler& next) {
  Response response = co_await next(request);
  if (request.protocol == Protocol::http1) {
    // Written by the connection after the answer's own fields, as if set
    // last; a handler's value under one of these names goes.
    for (const auto& field : headers->block.fields) response.erase(field.first);
    // Does not own the block: the layer's own handle must keep it alive until the answer is
    // written.
    response.appended_headers = &headers->block;
  } else {
    apply_security_headers(response, headers->csp);
  }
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

// Fills the block through apply_security_headers, so both ways of sending carry the same values.
// The text has no closing blank line; the separate fields supply the names that add_headers
// erases.
HeaderBlock security_header_block(std::string_view csp) {
  bhttp::fields fields;
  apply_security_headers(fields, csp);
  HeaderBlock block;
  for (const auto& field : fields) {
    block.text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    block.fields.emplace_back(field.name_string(), field.value());
  }
  return block;
}

Layer security_headers(std::string_view avatar_origin) {
  std::string csp = content_security_policy(avatar_origin);
  HeaderBlock block = security_header_block(csp);
  // csp is moved only now, after the block has been built from it.
  auto headers = std::make_shared<const SecurityHeaders>(std::move(csp), std::move(block));
  return [headers](Request& request, const Handler& next) {
    return add_headers(headers, request, next);
  };
}

}  // namespace varnhold::http
