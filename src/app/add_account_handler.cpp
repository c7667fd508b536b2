// POST /api/add_account.
#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "accounts/add_account.hpp"
#include "app/auth.hpp"
#include "app/handlers.hpp"
#include "core/json.hpp"
#include "http/extractors.hpp"
#include "users/api_keys.hpp"

namespace varnhold {

namespace {

using http::bhttp::status;

// Length of a new account's cache key.
constexpr std::size_t cache_key_length = 32;

// The body is an object without fields; whatever it holds is ignored, also
// repeated members.
struct AddAccountPayload {
  void fields(json::FieldReader&) {}
};

}  // namespace

HandlerResult add_account(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  // The body is judged before the caller's rights.
  auto payload = http::json_payload<AddAccountPayload>(request);
  if (!payload) co_return std::move(payload.error());
  if (!(*caller)->admin) co_return http::make_response(status::forbidden);
  if (!state.http_client) co_return http::make_response(status::internal_server_error);

  // Each sign-in holds a device code and a polling task: a few at a time.
  auto ticket = state.sign_ins->start((*caller)->username);
  if (!ticket) {
    state.metrics->refused(RefusalCause::sign_in_cap);
    co_return http::text_response(
        status::too_many_requests,
        fmt::format("{} sign-ins are already in progress; wait until one of them ends, then try "
                    "again",
                    SignIns::max_in_progress));
  }

  std::string cache_key = random_alphanumeric(cache_key_length);
  auto link = co_await add_account(state.accounts, state.http_client, state.settings,
                                   std::move(cache_key), std::move(*ticket));
  if (!link) co_return http::make_response(status::internal_server_error);
  co_return http::text_response(status::ok, std::move(*link));
}

}  // namespace varnhold
