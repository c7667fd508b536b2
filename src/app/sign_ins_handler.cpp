// GET /api/sign_ins.
#include <nlohmann/json.hpp>

#include "app/auth.hpp"
#include "app/handlers.hpp"
#include "app/responses.hpp"
#include "core/time.hpp"

namespace varnhold {

HandlerResult sign_ins(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  if (!(*caller)->admin) co_return http::make_response(http::bhttp::status::forbidden);

  // An explicit array, so that with no sign-ins the body is `[]`; a default-constructed value
  // would be sent as `null`.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SignInEntry& entry : state.sign_ins->recent()) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    // An ordered object keeps insertion order, so this is the order of the keys in the answer.
    item["id"] = entry.id;
    item["started_by"] = entry.started_by;
    item["started_at"] = rfc3339_utc(entry.started_at);
    item["state"] = state_name(entry.state);
    // The last two keys depend on the state and are left out otherwise, not sent as null: a name
    // for `added`, a reason for `failed` or `expired`.
    if (entry.state == SignInState::added) item["player_name"] = entry.player_name;
    if (entry.state == SignInState::failed || entry.state == SignInState::expired) {
      item["reason"] = entry.reason;
    }
    list.push_back(std::move(item));
  }
  co_return json_response(list);
}

}  // namespace varnhold
