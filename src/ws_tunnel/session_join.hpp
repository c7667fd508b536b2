#pragma once
// The tunnelled session-server join: a TLS client runs through the relay's
// WebSocket to the session server, sends the join request with the account's
// access token, and the relay learns only the outcome, one result line (the
// lines and limits the relay shares are ws_tunnel/protocol.hpp's).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/permits.hpp"
#include "settings.hpp"
#include "ws_tunnel/protocol.hpp"
#include "ws_tunnel/ws_tunnel.hpp"

namespace varnhold {

// The two permits an open tunnel holds: one of the global slots and its user's own.
struct TunnelPermits {
  Semaphore::Permit slot;
  Semaphore::Permit user;
};

// {"accessToken":…,"selectedProfile":…,"serverId":…}, compact.
std::string join_body(std::string_view access_token, std::string_view uuid,
                      std::string_view server_id);

// The whole join request (request line, headers, body) for `host`.
std::string join_request(std::string_view host, std::string_view body);

// Whether the reply's status line is an HTTP/1.0 or HTTP/1.1 204.
bool mojang_join_succeeded(std::string_view reply);

// How a join ended: the result line sent to the relay and, for an operator,
// what the session server said when it refused ("HTTP/1.1 403 Forbidden:
// {...}", at most a few hundred bytes, the access token never in it).
struct JoinOutcome {
  std::string line;
  std::string detail;
};

// The operator's account of a refused join: the reply's status line and the
// start of its body, cut at `limit` bytes, with `access_token` blotted out.
std::string refusal_detail(std::string_view reply, std::string_view access_token,
                           std::size_t limit = 200);

// Runs one tunnel to its end on an accepted WebSocket: the join through the
// relay, then the result line and a close message. Returns the result line
// after sending it; `permits` are released once the result line and the close
// message are handed to the connection, before waiting for the relay's
// answering close. The connection is
// closed at `settings->tunnel_hard_limit` whatever is pending on it, so a
// tunnel always ends. `on_outcome`, when given, learns the outcome before the
// result line goes out, so that whatever the relay does on reading it finds
// the outcome noted already.
boost::asio::awaitable<JoinOutcome> handle_socket(
    WebSocket socket, std::string uuid, std::string server_id, std::string access_token,
    TunnelPermits permits, std::shared_ptr<const Settings> settings,
    std::function<void(const JoinOutcome&)> on_outcome = {});

// The join itself over `tunnel`, giving the result line. The TLS client lives
// only inside this call, so it is gone before the result is sent.
boost::asio::awaitable<JoinOutcome> run_join(WsTunnel& tunnel, std::string uuid,
                                             std::string server_id, std::string access_token,
                                             std::shared_ptr<const Settings> settings);

}  // namespace varnhold
