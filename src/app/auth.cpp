#include "app/auth.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "app/cookies.hpp"
#include "core/endpoint.hpp"
#include "core/text.hpp"
#include "http/extractors.hpp"
#include "users/authentication.hpp"

namespace varnhold {

namespace {

// Leading zeros name the same port.
std::string_view without_leading_zeros(std::string_view port) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port;
}

// Changes something or switches protocols: the requests a foreign page must not make.
bool is_unsafe(const http::Request& request) {
  const auto method = request.message.method();
  if (method != http::bhttp::verb::get && method != http::bhttp::verb::head) return true;
  return request.message.base().find(http::bhttp::field::upgrade) != request.message.base().end();
}

// A plain call, not a coroutine: the decision needs no waiting, so the
// request goes on as the next handler's own task (or ends in an answer made
// at once) without a frame of its own. The state is held by the route table,
// which outlives every request.
boost::asio::awaitable<http::Response> authenticate_request(const AppState& state,
                                                            http::Request& request,
                                                            const http::Handler& next) {
  const auto& headers = request.message.base();
  std::optional<std::string_view> authorization;
  if (auto it = headers.find(http::bhttp::field::authorization); it != headers.end()) {
    authorization = it->value();
  }
  std::optional<std::string> cookie = cookie_value(headers, session_cookie_name);
  std::optional<std::string_view> session_token;
  if (cookie) session_token = *cookie;

  // The cookie decides only when no readable Authorization header is there.
  const bool by_cookie =
      !(authorization && text::is_visible_ascii(*authorization)) && session_token.has_value();
  if (by_cookie) {
    if (count_cookies(headers, session_cookie_name) > 1) {
      return http::answer_now(http::make_response(http::bhttp::status::unauthorized));
    }
    if (auto origin = headers.find(http::bhttp::field::origin);
        origin != headers.end() && is_unsafe(request)) {
      auto host = headers.find(http::bhttp::field::host);
      const bool allowed =
          state.public_origin
              ? parse_origin(origin->value()) == *state.public_origin
              : host != headers.end() && same_origin(origin->value(), host->value());
      if (!allowed) {
        state.metrics->refused(RefusalCause::origin);
        return http::answer_now(http::make_response(http::bhttp::status::forbidden));
      }
    }
  }

  auto user = authenticate(state.users, *state.sessions, authorization, session_token);
  if (!user) return http::answer_now(http::make_response(http::bhttp::status::unauthorized));
  request.extensions.insert(std::move(user));
  return next(request);
}

}  // namespace

bool same_origin(std::string_view origin, std::string_view host) {
  std::string_view default_port;
  if (origin.starts_with("http://")) {
    default_port = "80";
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    default_port = "443";
    origin.remove_prefix(8);
  } else {
    return false;
  }
  auto from = split_authority(origin);
  auto to = split_authority(host);
  if (!from || !to || from->bracketed != to->bracketed ||
      !text::equals_ignoring_ascii_case(from->host, to->host)) {
    return false;
  }
  const std::string_view origin_port =
      from->port.empty() ? default_port : without_leading_zeros(from->port);
  if (to->port.empty()) return origin_port == "80" || origin_port == "443";
  return origin_port == without_leading_zeros(to->port);
}

http::Layer auth_layer(AppState state) {
  auto shared = std::make_shared<const AppState>(std::move(state));
  return [shared](http::Request& request, const http::Handler& next) {
    return authenticate_request(*shared, request, next);
  };
}

std::expected<const User*, http::Response> authenticated_user(const http::Request& request) {
  return http::require_extension<User>(request, "varnhold::User");
}

}  // namespace varnhold
