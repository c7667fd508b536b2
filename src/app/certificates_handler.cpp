// POST /api/certificates: the account's player certificates, fetched with its
// access token and relayed as the Minecraft services answered.
#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "accounts/access_token.hpp"
#include "app/auth.hpp"
#include "app/client_address.hpp"
#include "app/handlers.hpp"
#include "app/queries.hpp"
#include "core/https_client.hpp"
#include "core/uuid.hpp"
#include "http/query.hpp"
#include "users/authentication.hpp"

namespace varnhold {

namespace {

using http::bhttp::status;

// The relayed answer: upstream status, its Content-Type if it sent one, the
// body. Beast refuses some of these (a status above 999, a body on a 204), in
// which case there is no answer to relay.
std::optional<http::Response> relayed(const HttpsResponse& upstream) {
  try {
    http::Response response;
    response.version(11);
    response.result(upstream.status);
    if (auto content_type = upstream.header("Content-Type")) {
      response.set(http::bhttp::field::content_type, *content_type);
    }
    response.body() = upstream.body;
    response.prepare_payload();
    return response;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

HandlerResult certificates(const AppState& state, http::Request& request) {
  auto caller = authenticated_user(request);
  if (!caller) co_return std::move(caller.error());
  auto query = http::query_params<UuidQuery>(request);
  if (!query) co_return std::move(query.error());

  // A bad UUID, an account the caller may not use and a missing account all
  // answer alike, so that nobody learns which accounts exist.
  auto canonical = normalize_uuid(query->uuid);
  if (!canonical) co_return http::make_response(status::not_found);
  if (!may_use_account(**caller, *canonical)) co_return http::make_response(status::not_found);
  if (!state.http_client) co_return http::make_response(status::internal_server_error);
  // Taken before any outbound work and held until the answer is relayed.
  auto mine = state.user_outbound->for_user((*caller)->username)->try_acquire();
  if (!mine) {
    state.metrics->refused(RefusalCause::user_outbound_cap);
    co_return http::text_response(
        status::too_many_requests,
        fmt::format("{} requests of this user to the Minecraft services are already in flight; "
                    "wait until one of them ends, then try again",
                    outbound_per_user));
  }
  auto everyone = state.outbound_slots->try_acquire();
  if (!everyone) {
    state.metrics->refused(RefusalCause::outbound_cap);
    co_return http::text_response(
        status::service_unavailable,
        "the server has too many requests to the Minecraft services in flight; try again shortly");
  }

  std::string uuid = *canonical;
  RenewalCause cause{.user = (*caller)->username,
                     .request = "certificates",
                     .client_address = client_address(request),
                     .events = state.events};
  auto token = co_await access_token(state.accounts, *state.http_client, *state.settings, uuid,
                                     system_time_source(), std::move(cause));
  if (!token) co_return http::make_response(status::internal_server_error);
  if (!*token) co_return http::make_response(status::not_found);

  HttpsRequest upstream;
  upstream.method = "POST";
  upstream.url = state.settings->minecraft_services_base + "/player/certificates";
  upstream.headers = {{"Authorization", "Bearer " + **token}};
  upstream.max_body_bytes = max_certificates_body;
  upstream.service = OutboundService::minecraft;
  auto answer = co_await state.http_client->request(std::move(upstream));
  // Unreachable, timed out, cut off, or a body over the limit (declared or read).
  if (!answer) co_return http::make_response(status::bad_gateway);

  auto response = relayed(*answer);
  if (!response) co_return http::make_response(status::internal_server_error);
  co_return std::move(*response);
}

}  // namespace varnhold
