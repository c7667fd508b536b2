// POST /api/login, POST /api/logout, GET /api/session.
#include <string>

#include "app/auth.hpp"
#include "app/client_address.hpp"
#include "app/cookies.hpp"
#include "app/handlers.hpp"
#include "app/responses.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "http/extractors.hpp"
#include "users/api_keys.hpp"
#include "users/sessions.hpp"

namespace varnhold {

namespace {

using http::bhttp::status;

// Other members are ignored, also when repeated; `api_key` twice is a shape error.
struct LoginPayload {
  std::string api_key;
  void fields(json::FieldReader& f) { f.required("api_key", api_key); }
};

}  // namespace

HandlerResult login(const AppState& state, http::Request& request) {
  auto payload = http::json_payload<LoginPayload>(request);
  if (!payload) co_return std::move(payload.error());

  const std::string& key = payload->api_key;
  // Never the key itself: only that it did not open anything.
  auto refused = [&](std::string reason) {
    state.events->emit(Event{.kind = EventKind::login_failed,
                             .client_address = client_address(request),
                             .outcome = "401",
                             .reason = std::move(reason)});
    return http::make_response(status::unauthorized);
  };
  // Out-of-range keys are refused before any hashing.
  if (key.size() < api_key_min_bytes || key.size() > api_key_max_bytes) {
    co_return refused("the key is not 32 to 256 bytes long");
  }
  auto user = state.users.find_by_api_key(key);
  if (!user) co_return refused("no user has this key");

  // The users snapshot is released here; the session table is locked alone.
  std::string token = random_alphanumeric(session_token_length);
  state.sessions->purge_and_insert(token, user->username);

  http::Response response = json_response(user_response(*user));
  response.set(http::bhttp::field::set_cookie, session_cookie(token));
  state.events->emit(Event{.kind = EventKind::login,
                           .user = user->username,
                           .client_address = client_address(request),
                           .outcome = "200"});
  co_return response;
}

HandlerResult logout(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());

  const auto& headers = request.message.base();
  if (auto token = cookie_value(headers, session_cookie_name)) {
    state.sessions->remove(*token);
    // A session ended by its own cookie; a call made with a key is no event.
    auto authorization = headers.find(http::bhttp::field::authorization);
    if (authorization == headers.end() || !text::is_visible_ascii(authorization->value())) {
      state.events->emit(Event{.kind = EventKind::logout,
                               .user = (*caller)->username,
                               .client_address = client_address(request)});
    }
  }
  http::Response response{status::no_content, 11};
  response.set(http::bhttp::field::set_cookie, clearing_session_cookie());
  co_return response;
}

HandlerResult current_session(const AppState&, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  co_return user_json_response(**caller);
}

}  // namespace varnhold
