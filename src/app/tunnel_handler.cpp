#include "app/tunnel_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "accounts/access_token.hpp"
#include "core/oplog.hpp"
#include "core/uuid.hpp"
#include "http/extractors.hpp"
#include "http/security_headers.hpp"
#include "http/takeover.hpp"
#include "http/websocket_upgrade.hpp"
#include "users/authentication.hpp"
#include "users/user.hpp"
#include "ws_tunnel/accept.hpp"
#include "ws_tunnel/session_join.hpp"

namespace varnhold {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// What an admitted tunnel carries from the handler to its task. Shared only
// because the takeover callback must be copyable; it is used once, and the
// permits are released with it when the switch never happens.
struct AdmittedTunnel {
  std::string uuid;
  std::string server_id;
  std::string access_token;
  std::optional<TunnelPermits> permits;
  std::shared_ptr<const Settings> settings;
  // For the operator log: who joined, as which player.
  std::string username;
  std::string account_name;
};

asio::awaitable<void> switch_and_join(asio::ip::tcp::socket socket, beast::flat_buffer leftover,
                                      http::Request request,
                                      std::shared_ptr<AdmittedTunnel> tunnel) {
  std::string csp = http::content_security_policy(tunnel->settings->avatar_origin);
  SwitchDecorator decorate = [csp](websocket::response_type& response) {
    http::apply_security_headers(response, csp);
  };
  const bool early_bytes = leftover.size() != 0;
  // The HTTP/1.1 connection's read buffer (4 KiB or more) is not needed past
  // this point, nor the request once the switch is answered: neither is held
  // for the life of the tunnel.
  leftover = beast::flat_buffer();
  std::optional<WebSocket> ws =
      co_await accept_tunnel_socket(std::move(socket), early_bytes, request.message, decorate);
  request = http::Request();
  decorate = nullptr;
  csp = std::string();
  if (!ws) co_return;  // no switch; the permits go with `tunnel`

  TunnelPermits permits = std::move(*tunnel->permits);
  tunnel->permits.reset();
  const auto started = std::chrono::steady_clock::now();
  JoinOutcome outcome =
      co_await handle_socket(std::move(*ws), std::move(tunnel->uuid), std::move(tunnel->server_id),
                             std::move(tunnel->access_token), std::move(permits), tunnel->settings);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (outcome.detail.empty()) {
    oplog::event("tunnel-result", {{"user", tunnel->username},
                                   {"account", tunnel->account_name},
                                   {"result", std::move(outcome.line)},
                                   {"duration", std::to_string(took.count()) + "ms"}});
  } else {
    oplog::event("tunnel-result", {{"user", tunnel->username},
                                   {"account", tunnel->account_name},
                                   {"result", std::move(outcome.line)},
                                   {"duration", std::to_string(took.count()) + "ms"},
                                   {"session_server", std::move(outcome.detail)}});
  }
}

asio::awaitable<http::Response> admit_tunnel(AppState state, AccessTokenSource tokens,
                                             http::Request& request) {
  auto user = http::require_extension<User>(request, "varnhold::User");
  if (!user) co_return std::move(user.error());
  if (auto rejection = http::websocket_upgrade_rejection(request)) co_return std::move(*rejection);
  auto params = http::query_params<ConnectParams>(request);
  if (!params) co_return std::move(params.error());

  std::optional<std::string> uuid = normalize_uuid(params->uuid);
  if (!uuid) co_return http::make_response(http::bhttp::status::not_found);
  // An account the caller may not use looks the same as one that does not exist.
  if (!may_use_account(**user, *uuid))
    co_return http::make_response(http::bhttp::status::not_found);
  if (params->server_id.empty() || params->server_id.size() > max_server_id_bytes) {
    co_return http::make_response(http::bhttp::status::bad_request);
  }

  std::optional<Semaphore::Permit> slot = state.tunnel_slots->try_acquire();
  if (!slot) co_return http::make_response(http::bhttp::status::too_many_requests);
  std::shared_ptr<Semaphore> own = state.user_tunnels->for_user((*user)->username);
  std::optional<Semaphore::Permit> user_permit = own->try_acquire();
  if (!user_permit) co_return http::make_response(http::bhttp::status::too_many_requests);

  std::string account = *uuid;
  Result<std::optional<std::string>> token = co_await tokens(account);
  if (!token) co_return http::make_response(http::bhttp::status::internal_server_error);
  if (!*token) co_return http::make_response(http::bhttp::status::not_found);

  std::optional<CachedAccount> record = state.accounts.find(account);
  std::string account_name = record ? record->profile.name : std::string();
  record.reset();
  auto admitted = std::make_shared<AdmittedTunnel>(
      AdmittedTunnel{std::move(account), std::move(params->server_id), std::move(**token),
                     TunnelPermits{std::move(*slot), std::move(*user_permit)}, state.settings,
                     (*user)->username, std::move(account_name)});
  http::Response response(http::bhttp::status::switching_protocols, 11);
  response.takeover = [admitted](http::Handoff&& handoff) {
    auto executor = handoff.socket.get_executor();
    asio::co_spawn(executor,
                   switch_and_join(std::move(handoff.socket), std::move(handoff.leftover),
                                   std::move(handoff.request), admitted),
                   asio::detached);
  };
  co_return response;
}

}  // namespace

AccessTokenSource access_token_source(const AppState& state) {
  return [state](std::string uuid) -> asio::awaitable<Result<std::optional<std::string>>> {
    // The state is held by this source, which outlives the call.
    co_return co_await access_token(state.accounts, *state.http_client, *state.settings,
                                    std::move(uuid));
  };
}

http::Handler tunnel_handler(AppState state, AccessTokenSource tokens) {
  return [state = std::move(state), tokens = std::move(tokens)](http::Request& request) {
    return admit_tunnel(state, tokens, request);
  };
}

}  // namespace varnhold
