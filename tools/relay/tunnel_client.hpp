#pragma once
// The relay side of the tunnelled join: opens GET /api/authenticate as a
// WebSocket, connects to the session server itself and copies bytes both ways
// until Varnhold's result line arrives.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "relay/options.hpp"
#include "ws_tunnel/protocol.hpp"

namespace varnhold::relay {

struct JoinOutcome {
  enum class Kind {
    result,       // Varnhold's result line arrived; `text` is the line
    refused,      // Varnhold answered the upgrade with `status`
    unreachable,  // Varnhold could not be reached; `text` says why
    no_result,    // the tunnel ended without a result line; `text` says why
  };
  Kind kind = Kind::no_result;
  unsigned status = 0;
  std::string text;

  bool ok() const { return kind == Kind::result && text == result_ok; }
};

struct JoinLimits {
  std::chrono::milliseconds connect{10'000};
  // Until the switch: Varnhold may renew the account's tokens first.
  std::chrono::milliseconds upgrade{60'000};
  // From the switch to the result line; Varnhold's own steps take 45 s at most.
  std::chrono::milliseconds tunnel{60'000};
};

// `note` receives diagnostics that do not decide the outcome (the session
// server could not be reached: Varnhold then reports it in its line).
boost::asio::awaitable<JoinOutcome> join_through_varnhold(
    const Connection& connection, std::string uuid, std::string server_id,
    std::function<void(std::string_view)> note, JoinLimits limits = {});

}  // namespace varnhold::relay
