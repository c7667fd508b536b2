#include "http/message.hpp"

namespace varnhold::http {

std::string_view Request::path() const {
  std::string_view target = message.target();
  return target.substr(0, target.find('?'));
}

std::string_view Request::query() const {
  std::string_view target = message.target();
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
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
