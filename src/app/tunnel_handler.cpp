#include "app/tunnel_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "accounts/access_token.hpp"
#include "app/client_address.hpp"
#include "core/uuid.hpp"
#include "http/extractors.hpp"
#include "http/security_headers.hpp"
#include "http/takeover.hpp"
#include "http/websocket_upgrade.hpp"
#include "users/api_keys.hpp"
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
  // For the join's event: who joined, as which player, from where, to what.
  std::shared_ptr<const EventSinks> events;
  std::string username;
  std::string account_uuid;
  std::string account_name;
  std::string client_address;
  std::string server_address;
  std::string join_id;
};

// The longest Minecraft server address kept from the optional `server_address`
// parameter (a host name and a port); a longer one is not kept.
constexpr std::size_t max_server_address_bytes = 255;

// Letters and digits of a join id: unguessable, so that one join's id tells
// nothing about another's.
constexpr std::size_t join_id_length = 20;

asio::awaitable<void> switch_and_join(asio::ip::tcp::socket socket, beast::flat_buffer leftover,
                                      http::Request request,
                                      std::shared_ptr<AdmittedTunnel> tunnel) {
  std::string csp = http::content_security_policy(tunnel->settings->avatar_origin);
  SwitchDecorator decorate = [csp, join_id = tunnel->join_id](websocket::response_type& response) {
    http::apply_security_headers(response, csp);
    response.set(join_id_header, join_id);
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
  // The event goes out before the result line: a relay that looks the join
  // up as soon as it reads the line finds it.
  std::function<void(const JoinOutcome&)> record =
      [tunnel, started, server_id = tunnel->server_id](const JoinOutcome& outcome) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        tunnel->events->emit(Event{.kind = EventKind::join,
                                   .user = tunnel->username,
                                   .account_uuid = tunnel->account_uuid,
                                   .account_name = tunnel->account_name,
                                   .client_address = tunnel->client_address,
                                   .server_id = server_id,
                                   .server_address = tunnel->server_address,
                                   .outcome = outcome.line,
                                   .reason = outcome.detail,
                                   .duration_ms = took.count(),
                                   .join_id = tunnel->join_id});
      };
  co_await handle_socket(std::move(*ws), std::move(tunnel->uuid), std::move(tunnel->server_id),
                         std::move(tunnel->access_token), std::move(permits), tunnel->settings,
                         std::move(record));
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
  if (!slot) {
    state.metrics->refused(RefusalCause::session_cap);
    co_return http::make_response(http::bhttp::status::too_many_requests);
  }
  std::shared_ptr<Semaphore> own = state.user_tunnels->for_user((*user)->username);
  std::optional<Semaphore::Permit> user_permit = own->try_acquire();
  if (!user_permit) {
    state.metrics->refused(RefusalCause::session_cap);
    co_return http::make_response(http::bhttp::status::too_many_requests);
  }

  std::string account = *uuid;
  std::string join_id = random_alphanumeric(join_id_length);
  std::string address = client_address(request);
  RenewalCause cause{.user = (*user)->username,
                     .request = "join",
                     .join_id = join_id,
                     .client_address = address,
                     .events = state.events};
  Result<std::optional<std::string>> token = co_await tokens(account, std::move(cause));
  if (!token) co_return http::make_response(http::bhttp::status::internal_server_error);
  if (!*token) co_return http::make_response(http::bhttp::status::not_found);

  std::optional<CachedAccount> record = state.accounts.find(account);
  std::string account_name = record ? record->profile.name : std::string();
  record.reset();
  // Named by the client only for the record; never checked, never refused.
  std::string server_address;
  if (auto query = http::query_map(request); query) {
    server_address = query->get("server_address").value_or("");
    if (server_address.size() > max_server_address_bytes) server_address.clear();
  }
  auto admitted = std::make_shared<AdmittedTunnel>(
      AdmittedTunnel{.uuid = account,
                     .server_id = std::move(params->server_id),
                     .access_token = std::move(**token),
                     .permits = TunnelPermits{std::move(*slot), std::move(*user_permit)},
                     .settings = state.settings,
                     .events = state.events,
                     .username = (*user)->username,
                     .account_uuid = account,
                     .account_name = std::move(account_name),
                     .client_address = std::move(address),
                     .server_address = std::move(server_address),
                     .join_id = std::move(join_id)});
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
  return [state](std::string uuid,
                 RenewalCause cause) -> asio::awaitable<Result<std::optional<std::string>>> {
    // The state is held by this source, which outlives the call.
    co_return co_await access_token(state.accounts, *state.http_client, *state.settings,
                                    std::move(uuid), system_time_source(), std::move(cause));
  };
}

http::Handler tunnel_handler(AppState state, AccessTokenSource tokens) {
  return [state = std::move(state), tokens = std::move(tokens)](http::Request& request) {
    return admit_tunnel(state, tokens, request);
  };
}

}  // namespace varnhold
