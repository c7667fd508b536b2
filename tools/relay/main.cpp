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

#include "core/text.hpp"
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

constexpr const char* synopsis =
    "Usage: varnhold-relay --server URL --uuid UUID --server-id HASH [options]\n"
    "  or:  varnhold-relay serve --listen 127.0.0.1:PORT --server URL [options]\n"
    "  or:  varnhold-relay --help | --version\n";

constexpr const char* help_text =
    "\n"
    "The one-shot form makes one join: it opens Varnhold's tunnel for the account UUID\n"
    "and the server hash HASH, relays it to the session server and prints the outcome\n"
    "as a sentence. While Varnhold answers that another join of the key is open\n"
    "(HTTP 429), it tries again for up to 30 s (see --no-wait). Exit status: 0 when\n"
    "the session server accepted the join (the client may log in to the Minecraft\n"
    "server now), 1 when the join failed or the arguments are wrong, 2 when Varnhold\n"
    "refused the tunnel (the sentence names its HTTP status). Results and refusals\n"
    "go to standard output; the relay's own failures (Varnhold or the session server\n"
    "cannot be reached, at once and with the cause) go to standard error.\n"
    "\n"
    "`serve` answers the session server's join call (POST /session/minecraft/join)\n"
    "on a loopback address, so that any client whose session-server URL can be set\n"
    "joins through Varnhold. At start it checks the API key with Varnhold (GET\n"
    "/api/session), prints whose it is and how many accounts it may use, and exits\n"
    "with status 1 when Varnhold refuses the key or cannot be reached.\n"
    "\n"
    "Options:\n"
    "  --server URL              Varnhold: https://HOST[:PORT] (default port 443; the\n"
    "                            certificate is checked against the system's trust\n"
    "                            store, or --ca-file), or http://HOST[:PORT] (default\n"
    "                            port 80) on loopback: 127.0.0.0/8, [::1], localhost.\n"
    "                            wss:// and ws:// are the same. IPv6 in brackets.\n"
    "  --ca-file FILE            trust the PEM certificates in FILE for an https://\n"
    "                            server instead of the system's trust store\n"
    "  --insecure-http           allow http:// to another machine; the API key then\n"
    "                            crosses the network in clear text\n"
    "  --api-key-file FILE       the API key is FILE's first line; without this option\n"
    "                            it comes from the VARNHOLD_API_KEY environment\n"
    "                            variable, never from the command line\n"
    "  --session-server HOST:PORT\n"
    "                            the session server to relay to\n"
    "                            (default sessionserver.mojang.com:443)\n"
    "  -h, --help                print this text and exit\n"
    "  --version                 print the version and exit\n"
    "\n"
    "One-shot only:\n"
    "  --uuid UUID               the account: 32 hex digits, or 8-4-4-4-12\n"
    "  --server-id HASH          the server hash the Minecraft server gave the client,\n"
    "                            as one argument (it may start with '-')\n"
    "  --no-wait                 fail at once with exit status 2 when Varnhold answers\n"
    "                            that another join of the key is open (HTTP 429),\n"
    "                            instead of trying again for up to 30 s\n"
    "\n"
    "serve only:\n"
    "  --listen HOST:PORT        where to answer joins: a loopback address only\n"
    "                            (127.0.0.0/8, [::1], localhost); port 0 picks a free\n"
    "                            one, and the printed \"Serving joins on\" line shows it\n"
    "  --token-file FILE         every join's accessToken must equal FILE's first line;\n"
    "                            without it, any local process that reaches the port\n"
    "                            may join with the key's accounts\n"
    "  --max-connections N       local connections served at once, 1 to 512 (default\n"
    "                            160); one more is answered 503 and closed. Every\n"
    "                            answer but a successful join closes its connection\n"
    "  --max-waiting-joins N     joins that may wait for the key's turn behind the\n"
    "                            running one, 0 to 512 (default 128); one more is\n"
    "                            answered 503, and one that waits 30 s is answered 429\n";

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
      varnhold::text::terminal_safe(varnhold::relay::outcome_sentence(outcome, options.tunnel));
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
               options.error().message, synopsis);
    return exit_error;
  }
  if (std::holds_alternative<varnhold::relay::HelpRequest>(*options)) {
    fmt::print("{}{}", synopsis, help_text);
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
