#include "app/auth.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "http/extractors.hpp"
#include "users/authentication.hpp"
#include "users/sessions.hpp"

namespace varnhold {

namespace {

// Takes its own copy of the state so it lives as long as the request.
boost::asio::awaitable<http::Response> authenticate_request(AppState state, http::Request& request,
                                                            const http::Handler& next) {
  const auto& headers = request.message.base();
  std::optional<std::string_view> authorization;
  if (auto it = headers.find(http::bhttp::field::authorization); it != headers.end()) {
    authorization = it->value();
  }
  std::optional<std::string> cookie = cookie_value(headers, session_cookie_name);
  std::optional<std::string_view> session_token;
  if (cookie) session_token = *cookie;

  auto user = authenticate(state.users, *state.sessions, authorization, session_token);
  if (!user) co_return http::make_response(http::bhttp::status::unauthorized);
  request.extensions.insert(std::move(*user));
  co_return co_await next(request);
}

}  // namespace

http::Layer middleware(AppState state) {
  return [state = std::move(state)](http::Request& request, const http::Handler& next) {
    return authenticate_request(state, request, next);
  };
}

std::expected<const User*, http::Response> authenticated_user(const http::Request& request) {
  return http::require_extension<User>(request, "varnhold::User");
}

}  // namespace varnhold
