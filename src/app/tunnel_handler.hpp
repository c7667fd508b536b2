#pragma once
// GET /api/authenticate: admits a tunnelled session join for an account the
// caller may use and switches the connection to WebSocket; the join runs in a
// task of its own (ws_tunnel/session_join.hpp).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/access_token.hpp"
#include "app/app_state.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "http/query.hpp"
#include "ws_tunnel/protocol.hpp"

namespace varnhold {

// The query string of GET /api/authenticate.
struct ConnectParams {
  std::string uuid;
  std::string server_id;
  void fields(http::QueryFields& f) {
    f.required("uuid", uuid);
    f.required("server_id", server_id);
  }
};

// A valid access token for the account with this canonical UUID; none when
// the store does not hold the account. `cause` names the join for the event
// of a renewal.
using AccessTokenSource = std::function<boost::asio::awaitable<Result<std::optional<std::string>>>(
    std::string uuid, RenewalCause cause)>;

// The header of the 101 answer that carries the join's id, by which the
// activity record (GET /api/activity?join_id=) finds the join's events.
inline constexpr std::string_view join_id_header = "Varnhold-Join-Id";

// The real source: `access_token` over the state's store and HTTPS client.
AccessTokenSource access_token_source(const AppState& state);

// The handler, behind the authentication layer (it reads the caller's User).
http::Handler tunnel_handler(AppState state, AccessTokenSource tokens);

}  // namespace varnhold
