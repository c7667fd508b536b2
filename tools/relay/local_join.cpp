#include "relay/local_join.hpp"

#include <fmt/core.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "core/constant_time.hpp"
#include "core/escape.hpp"
#include "core/json.hpp"
#include "relay/sentences.hpp"
#include "relay/tunnel_client.hpp"
#include "ws_tunnel/protocol.hpp"

namespace varnhold::relay {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A session-server profile id (the join call's `selectedProfile`: 32 hex
// digits, hyphens anywhere ignored) as Varnhold takes it in `uuid`: the
// canonical account form, 32 lowercase hex digits. None for anything else.
std::optional<std::string> profile_uuid(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (digits.size() != 32) return std::nullopt;
  return digits;
}

constexpr auto turn_limit = 30s;  // how long a join waits for the key's turn

LocalResponse too_many(const LocalRequest& request, std::string_view message) {
  return failure(request, http::status::too_many_requests, "TooManyRequestsException", message);
}

LocalResponse bad_gateway(const LocalRequest& request, std::string_view message) {
  return failure(request, http::status::bad_gateway, "ServiceUnavailableException", message);
}

// Varnhold refused the tunnel: the session server's failure that fits best,
// with the sentence the Node package gives for that status.
LocalResponse refusal(const LocalRequest& request, unsigned status) {
  const std::string message = refusal_sentence(status);
  switch (status) {
    case 401:
    case 403:
    case 404:
      return forbidden(request, message);
    case 429:
      return too_many(request, message);
    case 400:
      return bad_request(request, message);
    default:
      return bad_gateway(request, message);
  }
}

// The join's members, read as the server reads them; or the 400 that says why not.
struct JoinCall {
  std::string access_token;
  std::string uuid;
  std::string server_id;
};

std::variant<JoinCall, LocalResponse> read_join_call(const LocalRequest& request) {
  // The server's strict reader: other members are ignored, a listed one given twice is refused.
  auto parsed = json::parse_document(request.body());
  if (!parsed || !parsed->value().is_object()) {
    return bad_request(request, "the join request must be a JSON object");
  }
  JoinCall call;
  std::string selected_profile;
  json::FieldReader fields(parsed->root());
  fields.required("accessToken", call.access_token)
      .required("selectedProfile", selected_profile)
      .required("serverId", call.server_id);
  if (fields.repeated()) {
    return bad_request(request,
                       "the join request must be a JSON object that names "
                       "accessToken, selectedProfile and serverId once each");
  }
  if (!fields.finish()) {
    return bad_request(request, "accessToken, selectedProfile and serverId must be strings");
  }
  const auto uuid = profile_uuid(selected_profile);
  if (!uuid) return bad_request(request, "selectedProfile must be a UUID of 32 hex digits");
  if (call.server_id.empty() || call.server_id.size() > max_server_id_bytes) {
    return bad_request(request, "serverId must be 1 to 128 bytes long");
  }
  call.uuid = *uuid;
  return call;
}

}  // namespace

boost::asio::awaitable<LocalResponse> answer_join(const LocalRequest& request,
                                                  const ServeOptions& options, Turns& turns) {
  auto read = read_join_call(request);
  if (auto* refused = std::get_if<LocalResponse>(&read)) co_return std::move(*refused);
  const JoinCall& call = std::get<JoinCall>(read);
  if (options.token && !constant_time_eq(call.access_token, *options.token)) {
    co_return forbidden(request, "Invalid token: the accessToken is not this relay's token");
  }

  const auto deadline = std::chrono::steady_clock::now() + turn_limit;
  switch (co_await turns.take(deadline, options.max_waiting_joins)) {
    case Turns::Taken::granted:
      break;
    case Turns::Taken::timed_out:
      co_return too_many(request,
                         "another join of this relay's API key took longer than 30 seconds");
    case Turns::Taken::queue_full:
      co_return unavailable(
          request, fmt::format("the queue of joins waiting for this relay's API key is full ({} "
                               "wait behind the one running, --max-waiting-joins); try again "
                               "later",
                               options.max_waiting_joins));
  }
  Turn turn(turns);
  // Other programs may share the key: Varnhold's 429 is tried again until the
  // turn's deadline.
  TurnTaking taking =
      co_await join_taking_turns(options.tunnel, call.uuid, call.server_id, deadline);
  const JoinOutcome& outcome = taking.outcome;
  if (taking.still_busy()) co_return too_many(request, busy_sentence(taking.waited, taking.tries));
  // Text from Varnhold is in it: a client may show it on a terminal.
  const std::string sentence = escape::terminal_safe(outcome_sentence(outcome, options.tunnel));
  switch (outcome.kind) {
    case JoinOutcome::Kind::result:
      if (outcome.ok()) co_return answer(request, http::status::no_content);
      co_return forbidden(request, sentence);
    case JoinOutcome::Kind::session_server_unreachable:
      // This relay's own network: its operator should see it too.
      fmt::print(stderr, "varnhold-relay: {}\n", sentence);
      co_return bad_gateway(request, sentence);
    case JoinOutcome::Kind::unreachable:
    case JoinOutcome::Kind::no_result:
      co_return bad_gateway(request, sentence);
    case JoinOutcome::Kind::refused:
      break;
  }
  co_return refusal(request, outcome.status);
}

}  // namespace varnhold::relay
