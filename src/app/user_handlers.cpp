// GET /api/get_users, GET /api/get_user, POST /api/add_user, DELETE /api/remove_user.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/auth.hpp"
#include "app/client_address.hpp"
#include "app/handlers.hpp"
#include "app/responses.hpp"
#include "core/json.hpp"
#include "http/extractors.hpp"
#include "http/query.hpp"

namespace varnhold {

namespace {

using http::bhttp::status;

struct NameQuery {
  std::string name;
  void fields(http::QueryFields& f) { f.required("name", name); }
};

struct UpsertUserPayload {
  std::string username;
  std::optional<std::string> api_key;  // absent or null: no new key
  std::vector<std::string> uuids;      // absent: empty
  bool admin = false;                  // absent: false
  void fields(json::FieldReader& f) {
    f.required("username", username);
    f.optional("api_key", api_key);
    f.optional("uuids", uuids);
    f.optional("admin", admin);
  }
};

}  // namespace

HandlerResult get_users(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  if (!(*caller)->admin) co_return http::make_response(status::forbidden);

  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const User& user : state.users.list()) names.push_back(user.username);
  co_return json_response(names);
}

HandlerResult get_user(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  auto query = http::query_params<NameQuery>(request);
  if (!query) co_return std::move(query.error());

  // Checked before existence, so a non-administrator learns nothing about other names.
  if (!(*caller)->admin && (*caller)->username != query->name) {
    co_return http::make_response(status::forbidden);
  }
  if (query->name.empty()) co_return http::make_response(status::bad_request);
  auto user = state.users.find_by_name(query->name);
  if (!user) co_return http::make_response(status::not_found);
  co_return json_response(user_response(*user));
}

HandlerResult add_user(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  auto payload = http::json_payload<UpsertUserPayload>(request);
  if (!payload) co_return std::move(payload.error());
  if (!(*caller)->admin) co_return http::make_response(status::forbidden);

  // An empty key counts as given: it changes no credentials but still ends sessions.
  const bool key_given = payload->api_key.has_value();
  std::string username = payload->username;
  std::optional<std::string> api_key = std::move(payload->api_key);
  std::vector<std::string> uuids = std::move(payload->uuids);
  const bool admin = payload->admin;
  const std::size_t account_count = uuids.size();
  // Only for the event: a concurrent change of the same name may make it
  // say "changed" for an add or the other way round, never anything secret.
  const bool existed = state.users.find_by_name(username).has_value();
  auto done = co_await state.users.upsert(username, std::move(api_key), std::move(uuids), admin);
  if (!done) co_return http::make_response(status::bad_request);
  state.events->emit(Event{.kind = existed ? EventKind::user_changed : EventKind::user_added,
                           .user = (*caller)->username,
                           .client_address = client_address(request),
                           .subject_user = username,
                           .admin = admin,
                           .account_count = account_count,
                           .new_key = key_given});

  // Only after the users lock is released.
  if (key_given) state.sessions->revoke_sessions(username);
  co_return http::make_response(status::ok);
}

HandlerResult remove_user(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  auto query = http::query_params<NameQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!(*caller)->admin) co_return http::make_response(status::forbidden);
  if (query->name.empty()) co_return http::make_response(status::bad_request);

  std::string name = query->name;
  auto removed = co_await state.users.remove_by_name(name);
  if (!removed) co_return http::make_response(status::conflict);
  if (!*removed) co_return http::make_response(status::not_found);
  state.events->emit(Event{.kind = EventKind::user_removed,
                           .user = (*caller)->username,
                           .client_address = client_address(request),
                           .subject_user = name});

  // Only after the users lock is released.
  state.sessions->revoke_sessions(name);
  co_return http::make_response(status::ok);
}

}  // namespace varnhold
