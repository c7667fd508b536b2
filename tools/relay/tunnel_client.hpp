#pragma once
// The relay side of the tunnelled join: opens GET /api/authenticate as a
// WebSocket, connects to the session server itself and copies bytes both ways
// until Varnhold's result line arrives. Also the key check `serve` makes at
// start (GET /api/session).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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
    // The session server could not be reached (`text` says why); the relay
    // closed the tunnel at once, so Varnhold ends the join without waiting
    // for its handshake time limit.
    session_server_unreachable,
  };
  Kind kind = Kind::no_result;
  unsigned status = 0;
  std::string text;
  // From a result: the id Varnhold records the join under (its 101 answer's
  // Varnhold-Join-Id), and for "VARNHOLD/1 ERROR status" the session
  // server's reason read from that record, when it could be read.
  std::string join_id;
  std::string reason;

  bool ok() const { return kind == Kind::result && text == result_ok; }
};

struct JoinLimits {
  // To connect to Varnhold (and its TLS handshake), and to the session server.
  std::chrono::milliseconds connect{10'000};
  // Until the switch: Varnhold may renew the account's tokens first.
  std::chrono::milliseconds upgrade{60'000};
  // From the switch to the result line; Varnhold's own steps take 45 s at most.
  std::chrono::milliseconds tunnel{60'000};
  // To read the session server's reason for a refused join from Varnhold.
  std::chrono::milliseconds reason{2'000};
};

// The reason of the first event of a GET /api/activity page, on one line (runs
// of control characters become one space), at most `max_reason_bytes`; empty
// when the page holds none.
inline constexpr std::size_t max_reason_bytes = 300;
std::string reason_of_page(std::string_view body);

// One join through Varnhold for the account `uuid` and the server hash
// `server_id`, relayed to `settings.session_server`.
boost::asio::awaitable<JoinOutcome> join_through_varnhold(const TunnelSettings& settings,
                                                          std::string uuid, std::string server_id,
                                                          JoinLimits limits = {});

// A join that takes its turn: Varnhold opens one tunnel per user at a time and
// releases it just after the result line, so its 429 is tried again every
// `retry` until `deadline`. The last outcome is the one reported.
struct TurnTaking {
  JoinOutcome outcome;
  std::size_t tries = 0;
  std::chrono::seconds waited{0};
  // Varnhold still answered 429 when the deadline came.
  bool still_busy() const {
    return outcome.kind == JoinOutcome::Kind::refused && outcome.status == 429;
  }
};

boost::asio::awaitable<TurnTaking> join_taking_turns(
    const TunnelSettings& settings, std::string uuid, std::string server_id,
    std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds retry = std::chrono::milliseconds(250));

// What Varnhold says of the relay's API key (GET /api/session).
struct KeyCheck {
  enum class Kind {
    accepted,     // the key names `username`
    refused,      // Varnhold answered `status` (401: the key is wrong)
    unreachable,  // Varnhold could not be reached; `text` says why
    unreadable,   // a 200 whose body is not a user; `text` says why
  };
  Kind kind = Kind::unreachable;
  unsigned status = 0;
  std::string text;
  std::string username;
  bool admin = false;        // may use every account Varnhold holds
  std::size_t accounts = 0;  // the accounts it may use, when not `admin`
};

boost::asio::awaitable<KeyCheck> check_key(const TunnelSettings& settings, JoinLimits limits = {});

}  // namespace varnhold::relay
