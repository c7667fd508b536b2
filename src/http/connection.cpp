#include "http/connection.hpp"

#include <chrono>

#include "http/file_body.hpp"

namespace varnhold::http {

Response connection_response(bhttp::status status, const ServerOptions& options) {
  Response response = make_response(status);
  if (options.decorate) {
    try {
      options.decorate(response);
    } catch (...) {
      // An undecorated answer beats none.
    }
  }
  return response;
}

std::string_view last_forwarded_for(const bhttp::fields& fields) {
  std::string_view last;
  for (auto [it, end] = fields.equal_range("X-Forwarded-For"); it != end; ++it) last = it->value();
  return last;
}

void count_answer(const ConnectionShared& shared, const Request& request, unsigned status,
                  std::chrono::steady_clock::time_point started) noexcept {
  if (!shared.options.metrics) return;
  shared.options.metrics->http_request(request.protocol == Protocol::http2, request.route, status,
                                       std::chrono::steady_clock::now() - started);
}

boost::asio::awaitable<Response> call_handler(const ConnectionShared& shared, Request& request) {
  const auto started = std::chrono::steady_clock::now();
  try {
    Response response = co_await shared.handler(request);
    count_answer(shared, request, response.result_int(), started);
    co_return response;
  } catch (...) {
    // Answered below: a co_await may not appear in a handler block.
  }
  count_answer(shared, request, 500, started);
  co_return connection_response(bhttp::status::internal_server_error, shared.options);
}

void frame_response(Response& response, bool head_request) {
  unsigned status = response.result_int();
  bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  if (bodyless) {
    response.body().clear();
    response.file.reset();
    response.shared_body = {};
    return;
  }
  const std::uint64_t size = response.file ? response.file->size() : response.body_bytes().size();
  if (head_request) {
    if (!response.has_content_length() && !response.chunked()) response.content_length(size);
    return;
  }
  if (!response.chunked()) response.content_length(size);
}

}  // namespace varnhold::http
