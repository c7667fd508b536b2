// POST /api/add_account.
#include <fmt/format.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/add_account.hpp"
#include "app/auth.hpp"
#include "app/handlers.hpp"
#include "http/extractors.hpp"
#include "users/api_keys.hpp"

namespace varnhold {

namespace {

using http::bhttp::status;

// Length of a new account's cache key.
constexpr std::size_t cache_key_length = 32;

// The body is an object without fields; whatever it holds is ignored.
struct AddAccountPayload {
  void fields(http::JsonFields&) {}
};

// Any JSON object will do, also one with a repeated member. The shared body
// reader refuses repeated names as a shape error (422, and only for JSON that
// is well-formed and within the nesting limit); that rule guards payloads
// with fields, so here such a body is read again without it.
std::expected<AddAccountPayload, http::Response> add_account_payload(const http::Request& request) {
  auto payload = http::json_payload<AddAccountPayload>(request);
  if (payload || payload.error().result() != status::unprocessable_entity) return payload;
  auto value = nlohmann::json::parse(request.message.body(), nullptr, false);
  if (value.is_discarded()) return payload;
  return http::payload_from<AddAccountPayload>(value);
}

}  // namespace

HandlerResult add_account(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  // The body is judged before the caller's rights.
  auto payload = add_account_payload(request);
  if (!payload) co_return std::move(payload.error());
  if (!(*caller)->admin) co_return http::make_response(status::forbidden);
  if (!state.http_client) co_return http::make_response(status::internal_server_error);

  // Each sign-in holds a device code and a polling task: a few at a time.
  auto ticket = state.sign_ins->start((*caller)->username);
  if (!ticket) {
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
