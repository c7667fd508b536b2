#pragma once
// The join call that `serve` answers once a request passed the screening:
//
//   POST /session/minecraft/join  {"accessToken","selectedProfile","serverId"}
//   → 204, or {"error","errorMessage"} with 400, 403, 429, 502 or 503.
//
// The join waits for the key's turn (turns.hpp), then runs through Varnhold
// as the one-shot form does; its outcome becomes the session server's answer
// that fits best, with the relay's sentence as the message.

#include <boost/asio/awaitable.hpp>

#include "relay/answers.hpp"
#include "relay/options.hpp"
#include "relay/turns.hpp"

namespace varnhold::relay {

boost::asio::awaitable<LocalResponse> answer_join(const LocalRequest& request,
                                                  const ServeOptions& options, Turns& turns);

}  // namespace varnhold::relay
