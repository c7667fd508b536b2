// GET /api/get_accounts, DELETE /api/remove_account.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/auth.hpp"
#include "app/client_address.hpp"
#include "app/handlers.hpp"
#include "app/queries.hpp"
#include "app/responses.hpp"
#include "core/uuid.hpp"
#include "http/query.hpp"
#include "users/authentication.hpp"

namespace varnhold {

namespace {

using http::bhttp::status;

}  // namespace

HandlerResult get_accounts(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());

  nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
  for (const AccountEntry& entry : state.accounts.list()) {
    if (!may_use_account(**caller, entry.uuid)) continue;
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = entry.name;
    item["uuid"] = entry.uuid;
    accounts.push_back(std::move(item));
  }
  co_return json_response(accounts);
}

HandlerResult remove_account(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  auto query = http::query_params<UuidQuery>(request);
  if (!query) co_return std::move(query.error());
  // Before the UUID is parsed: a non-administrator learns nothing from the answer.
  if (!(*caller)->admin) co_return http::make_response(status::forbidden);
  auto canonical = normalize_uuid(query->uuid);
  if (!canonical) co_return http::make_response(status::bad_request);

  std::string uuid = *canonical;
  AccountsStore accounts = state.accounts;  // a handle: changes go to the shared store
  // The name, for the event: the record must say which player went.
  std::optional<CachedAccount> record = accounts.find(uuid);
  std::string name = record ? record->profile.name : std::string();
  record.reset();
  auto removed = co_await accounts.remove(uuid);
  if (!removed) co_return http::make_response(status::conflict);
  if (!*removed) co_return http::make_response(status::not_found);
  state.events->emit(Event{.kind = EventKind::account_removed,
                           .user = (*caller)->username,
                           .account_uuid = *canonical,
                           .account_name = std::move(name),
                           .client_address = client_address(request)});

  // The accounts lock is released by now; the users write lock is taken alone.
  std::string user_uuid = *canonical;
  auto cleared = co_await state.users.remove_account_uuid(user_uuid);
  if (!cleared) co_return http::make_response(status::conflict);
  co_return http::make_response(status::ok);
}

}  // namespace varnhold
