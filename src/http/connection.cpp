/*
 * Holds the steps around a handler call: running it, counting its answer and framing the response.
 * An exception from the handler ends here as a 500, which is counted like any other answer.
 * Framing is a separate call that settles the body and its length once the response is final.
 */
#include "http/connection.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string_view>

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

// Repeated fields are walked in order and the last one wins. Its value comes back whole, even if
// it is a comma-separated list, as a view that is valid only while `fields` keeps that field.
std::string_view last_forwarded_for(const Fields& fields) {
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

namespace {

// Sets Content-Length unless it already says `size`: each set makes a new
// field (an allocation), and most handlers have set it already.
void set_content_length(Response& response, std::uint64_t size) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615, so the conversion always
  // fits and `ec` needs no check.
  std::array<char, 20> digits;
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), size);
  const std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));
  auto [first, last] = response.equal_range(bhttp::field::content_length);
  // Two fields fail this test even when both agree, and the setter below then leaves a single one.
  if (first != last && std::next(first) == last && first->value() == text) return;
  response.content_length(size);
}

}  // namespace

void frame_response(Response& response, bool head_request) {
  unsigned status = response.result_int();
  bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  if (bodyless) {
    response.body().clear();
    response.file.reset();
    response.shared_body = {};
    // Leaves the header fields alone, so a 304 keeps a Content-Length the handler gave it.
    return;
  }
  const std::uint64_t size = response.file ? response.file->size() : response.body_bytes().size();
  if (head_request) {
    // The handler's length wins here because it may describe a body it did not produce: 5000 with
    // an empty body stays 5000, while for a GET the line further down would make it 0.
    if (!response.has_content_length() && !response.chunked()) set_content_length(response, size);
    return;
  }
  if (!response.chunked()) set_content_length(response, size);
}

}  // namespace varnhold::http
