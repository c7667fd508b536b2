#include "http/message.hpp"

#include <memory>
#include <tuple>
#include <utility>

namespace varnhold::http {

Request::Request()
    : arena(std::make_unique<RequestArena>()),
      message(std::piecewise_construct, std::make_tuple(), std::make_tuple(arena->allocator())) {}

Request::Request(const Request& other) : Request() {
  // Field by field into this arena (the fields' copy keeps its own allocator).
  message.base() = other.message.base();
  message.body() = other.message.body();
  protocol = other.protocol;
  peer = other.peer;
  client = other.client;
  body_error = other.body_error;
  body_error_detail = other.body_error_detail;
  extensions = other.extensions;
  route = other.route;
}

Request& Request::operator=(const Request& other) {
  if (this != &other) *this = Request(other);
  return *this;
}

Request& Request::operator=(Request&& other) noexcept {
  // Member by member, the old arena would go while the message still held
  // fields in it (or the message would copy the other's fields into it).
  if (this != &other) {
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

std::string_view Request::path() const {
  std::string_view target = message.target();
  return target.substr(0, target.find('?'));
}

std::string_view Request::query() const {
  std::string_view target = message.target();
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

void append_headers_as_fields(Response& response) {
  const HeaderBlock* appended = std::exchange(response.appended_headers, nullptr);
  if (appended == nullptr) return;
  for (const auto& [name, value] : appended->fields) response.insert(name, value);
}

Response make_response(bhttp::status status) {
  Response response{status, 11};
  response.content_length(0);
  return response;
}

Response text_response(bhttp::status status, std::string body) {
  Response response{status, 11};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

boost::asio::awaitable<Response> answer_now(Response response) {
  co_return response;
}

}  // namespace varnhold::http
