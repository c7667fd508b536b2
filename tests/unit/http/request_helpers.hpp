#pragma once
// Building requests and running handlers in-process, without sockets.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http/file_body.hpp"
#include "http/message.hpp"
#include "support/run_async.hpp"

namespace varnhold::test {

inline http::Request make_request(
    http::bhttp::verb method, std::string_view target, std::string body = {},
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  http::Request request;
  request.message.method(method);
  request.message.target(target);
  request.message.version(11);
  for (const auto& [name, value] : headers) request.message.insert(name, value);
  request.message.body() = std::move(body);
  return request;
}

// The answer with the headers an HTTP/1.1 connection appends (the security
// block) as fields after its own, so that they can be read, and counted,
// like the others.
inline http::Response call(const http::Handler& handler, http::Request& request) {
  http::Response response = run_async(handler(request));
  http::append_headers_as_fields(response);
  return response;
}

inline http::Response call(
    const http::Handler& handler, http::bhttp::verb method, std::string_view target,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  http::Request request = make_request(method, target, {}, headers);
  return call(handler, request);
}

// The bytes a response sends: its body, or its file body read whole.
inline std::string sent_body(const http::Response& response) {
  if (!response.file) return std::string(response.body_bytes());
  auto bytes = response.file->read(0, static_cast<std::size_t>(response.file->size()));
  return bytes ? *bytes : std::string("<file body unreadable>");
}

}  // namespace varnhold::test
