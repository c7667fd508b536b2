// varnhold-relay: the reference relay client of the tunnelled session join.
//
//   VARNHOLD_API_KEY=... varnhold-relay --server URL --uuid UUID --server-id HASH
//   varnhold-relay serve --listen 127.0.0.1:PORT --server URL [options]
//   varnhold-relay --help
//
// The one-shot form opens GET /api/authenticate as a WebSocket, connects to
// the session server itself and copies bytes both ways until the server's
// text line arrives, which it prints as a sentence (ending with the line).
// Exit status: 0 for "VARNHOLD/1 OK", 1 for an error line or a failure, 2
// when the server refused the switch (the sentence names its HTTP status).
// `serve` answers the session server's join call on loopback the same way
// (see serve.hpp). The API key is never taken from the command line, where
// other users of the machine could read it.

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/escape.hpp"
#include "relay/options.hpp"
#include "relay/sentences.hpp"
#include "relay/serve.hpp"
#include "relay/tunnel_client.hpp"

namespace {

namespace asio = boost::asio;
using varnhold::relay::JoinOutcome;

constexpr int exit_ok = 0;
constexpr int exit_error = 1;
constexpr int exit_refused = 2;

int join_once(const varnhold::relay::JoinOptions& options) {
  using namespace std::chrono_literals;
  asio::io_context io(1);
  varnhold::relay::TurnTaking taking;
  // Without waiting, the first answer is the last.
  const auto deadline = std::chrono::steady_clock::now() + (options.wait_for_turn ? 30s : 0s);
  asio::co_spawn(
      io,
      varnhold::relay::join_taking_turns(options.tunnel, options.uuid, options.server_id, deadline),
      [&taking](std::exception_ptr error, varnhold::relay::TurnTaking done) {
        if (error) std::rethrow_exception(error);
        taking = std::move(done);
      });
  io.run();
  const JoinOutcome& outcome = taking.outcome;
  if (options.wait_for_turn && taking.still_busy()) {
    fmt::print("{}\n", varnhold::relay::busy_sentence(taking.waited, taking.tries));
    return exit_refused;
  }
  // Text from Varnhold is in it: nothing may steer the terminal.
  const std::string sentence =
      varnhold::escape::terminal_safe(varnhold::relay::outcome_sentence(outcome, options.tunnel));
  switch (outcome.kind) {
    case JoinOutcome::Kind::result:
      fmt::print("{}\n", sentence);
      return outcome.ok() ? exit_ok : exit_error;
    case JoinOutcome::Kind::refused:
      fmt::print("{}\n", sentence);
      return exit_refused;
    case JoinOutcome::Kind::unreachable:
    case JoinOutcome::Kind::no_result:
    case JoinOutcome::Kind::session_server_unreachable:
      break;
  }
  fmt::print(stderr, "varnhold-relay: {}\n", sentence);
  return exit_error;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = varnhold::relay::parse_options(argc, argv, std::getenv("VARNHOLD_API_KEY"));
  if (!options) {
    fmt::print(stderr, "varnhold-relay: {}\n{}Run varnhold-relay --help for every option.\n",
               options.error().message, varnhold::relay::usage_text());
    return exit_error;
  }
  if (std::holds_alternative<varnhold::relay::HelpRequest>(*options)) {
    fmt::print("{}", varnhold::relay::help_text());
    return exit_ok;
  }
  if (std::holds_alternative<varnhold::relay::VersionRequest>(*options)) {
    fmt::print("varnhold-relay {}\n", VARNHOLD_VERSION);
    return exit_ok;
  }
  try {
    if (auto* serve = std::get_if<varnhold::relay::ServeOptions>(&*options)) {
      return varnhold::relay::serve(*serve);
    }
    return join_once(std::get<varnhold::relay::JoinOptions>(*options));
  } catch (const std::exception& error) {
    fmt::print(stderr, "varnhold-relay: {}\n", error.what());
    return exit_error;
  }
}
