// varnhold-relay: the reference relay client of the tunnelled session join.
//
//   VARNHOLD_API_KEY=... varnhold-relay --server http://127.0.0.1:8080
//       --uuid <account uuid> --server-id <server hash> [--session-server host:port]
//   varnhold-relay --api-key-file key.txt ...
//   varnhold-relay serve --listen 127.0.0.1:PORT --server URL [--session-server host:port]
//       [--api-key-file F] [--token-file F] [--max-connections N] [--max-waiting-joins N]
//
// The one-shot form opens GET /api/authenticate as a WebSocket, connects to
// the session server itself and copies bytes both ways until the server's
// text line arrives, which it prints. Exit status: 0 for "VARNHOLD/1 OK", 1
// for an error line or a failure, 2 when the server refused the switch (its
// HTTP status is printed). `serve` answers the
// session server's join call on loopback the same way (see serve.hpp).
// The API key is never taken from the command line, where other users of the
// machine could read it.

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "relay/options.hpp"
#include "relay/printable.hpp"
#include "relay/serve.hpp"
#include "relay/tunnel_client.hpp"

namespace {

namespace asio = boost::asio;
using varnhold::relay::JoinOutcome;

constexpr int exit_ok = 0;
constexpr int exit_error = 1;
constexpr int exit_refused = 2;

void usage() {
  std::fputs(
      "usage: varnhold-relay --server http://HOST[:PORT] --uuid UUID --server-id ID\n"
      "                      [--session-server HOST:PORT] [--api-key-file FILE]\n"
      "       varnhold-relay serve --listen 127.0.0.1:PORT --server http://HOST[:PORT]\n"
      "                      [--session-server HOST:PORT] [--api-key-file FILE]\n"
      "                      [--token-file FILE] [--max-connections N]\n"
      "                      [--max-waiting-joins N]\n"
      "The API key is read from --api-key-file or the VARNHOLD_API_KEY variable.\n",
      stderr);
}

int join_once(const varnhold::relay::JoinOptions& options) {
  asio::io_context io(1);
  JoinOutcome outcome;
  auto note = [](std::string_view line) {
    fmt::print(stderr, "varnhold-relay: {}\n", varnhold::relay::printable(line));
  };
  asio::co_spawn(io,
                 varnhold::relay::join_through_varnhold(options.connection, options.uuid,
                                                        options.server_id, note),
                 [&outcome](std::exception_ptr error, JoinOutcome done) {
                   if (error) std::rethrow_exception(error);
                   outcome = std::move(done);
                 });
  io.run();
  switch (outcome.kind) {
    case JoinOutcome::Kind::result:
      // The line comes from the server: nothing in it may steer the terminal.
      fmt::print("{}\n", varnhold::relay::printable(outcome.text));
      return outcome.ok() ? exit_ok : exit_error;
    case JoinOutcome::Kind::refused:
      fmt::print("HTTP {}\n", outcome.status);
      return exit_refused;
    case JoinOutcome::Kind::unreachable:
    case JoinOutcome::Kind::no_result:
      break;
  }
  fmt::print(stderr, "varnhold-relay: {}\n", varnhold::relay::printable(outcome.text));
  return exit_error;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = varnhold::relay::parse_options(argc, argv, std::getenv("VARNHOLD_API_KEY"));
  if (!options) {
    fmt::print(stderr, "varnhold-relay: {}\n", options.error().message);
    usage();
    return exit_error;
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
