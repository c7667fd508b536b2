/*
 * Takes a loaded configuration and user store through start-up and then serves. The order matters:
 * keys, cache, token and client come first, then the state and its events, then the routes that
 * copy the state, then both sockets, and only then the lines saying where it listens. An error on
 * the way ends the start. One Metrics object is shared by the outbound client, the state and the
 * main listener, and one limits object by that listener and the metrics sampler.
 */
#include "app/run.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/activity_handler.hpp"
#include "app/app_state.hpp"
#include "app/listen_address.hpp"
#include "app/metrics_handler.hpp"
#include "app/routes.hpp"
#include "core/blocking.hpp"
#include "core/endpoint.hpp"
#include "http/server.hpp"

namespace varnhold {
namespace asio = boost::asio;

namespace {

// Serves the metrics listener for as long as the process runs; its acceptor
// lives in this frame.
asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor acceptor, http::Runtime& runtime,
                                    http::Handler handler, http::ServerOptions options) {
  auto served = co_await http::serve(acceptor, runtime, std::move(handler), std::move(options));
  // A failure here is only reported; the main listener goes on serving.
  if (!served) {
    fmt::print(stderr, "metrics listener failed: {}\n", served.error().message);
    std::fflush(stderr);
  }
}

// Binds metrics_listen ("host:port"); done before the main listener's line is
// printed, so that a start that fails prints none.
Result<asio::ip::tcp::acceptor> bind_metrics_listener(const std::string& listen,
                                                      http::Runtime& runtime) {
  std::optional<Endpoint> where = parse_host_port(listen);
  // A text that is not host and port and a port that does not parse both end as an empty `port`,
  // so one check covers both, and `where` is set whenever the check passes.
  std::optional<std::uint16_t> port = where ? parse_port(where->port) : std::nullopt;
  if (!port) return fail(fmt::format("invalid metrics_listen {}", listen));
  auto addresses = resolve_listen_addresses(where->host, *port);
  if (!addresses) return std::unexpected(addresses.error());
  return bind_listener(runtime.acceptor_context(), *addresses);
}

// Says where the metrics listener listens (and warns off loopback), then serves it.
Result<void> start_metrics_listener(asio::ip::tcp::acceptor acceptor, const AppState& state,
                                    http::Runtime& runtime) {
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  const std::string shown = format_socket_address(local);
  if (!local.address().is_loopback()) {
    fmt::print(stderr,
               "WARNING: metrics listening on non-loopback address {}; anyone who can reach it can "
               "read the server's metrics\n",
               shown);
    std::fflush(stderr);
  }
  fmt::print("Metrics on http://{}/metrics\n", shown);
  std::fflush(stdout);
  http::ServerOptions options;
  options.decorate = security_headers_decorator(*state.settings);
  // Prometheus needs few connections; a small cap keeps this listener from
  // taking descriptors the main one needs.
  options.max_connections = 64;
  // Taken before the call below because function arguments are evaluated in no fixed order, and
  // the acceptor might already have been moved from.
  auto executor = acceptor.get_executor();
  // Returns without waiting, so success here means only that the listener was started; later
  // errors are printed by serve_metrics.
  asio::co_spawn(executor,
                 serve_metrics(std::move(acceptor), runtime, metrics_listener_routes(state),
                               std::move(options)),
                 asio::detached);
  return {};
}

}  // namespace

asio::awaitable<Result<void>> run(Config config, UsersStore users, http::Runtime& runtime,
                                  RunOptions run_options) {
  // The seal keys are read (and refused) before the cache, whether or not it
  // exists. Named locals, not temporaries, inside co_await: g++ 12 miscompiles those.
  auto read_keys = [&config] {
    // Capturing `config` by reference is fine because this coroutine stays suspended, with its
    // frame alive, until the blocking call is done.
    return CacheSealing::from_files(config.seal_key_file, config.seal_previous_key_file,
                                    config.unseal);
  };
  auto sealing = co_await run_blocking(read_keys);
  if (!sealing) co_return std::unexpected(sealing.error());
  CacheSealing cache_sealing = std::move(*sealing);
  auto accounts = co_await AccountsStore::load("accounts_cache.json", std::move(cache_sealing));
  if (!accounts) co_return std::unexpected(accounts.error());

  // Stays null when no token file is configured, and build_routes then adds no /metrics route to
  // the main listener.
  std::shared_ptr<const std::string> metrics_token;
  if (config.metrics_token_file) {
    auto read_token = [&config] { return read_metrics_token(*config.metrics_token_file); };
    auto token = co_await run_blocking(read_token);
    if (!token) co_return std::unexpected(token.error());
    metrics_token = std::make_shared<const std::string>(std::move(*token));
  }

  auto metrics = std::make_shared<Metrics>();
  // Must be set before the client is created from these options.
  run_options.client.metrics = metrics;
  auto client = HttpsClient::create(run_options.client);
  if (!client) co_return std::unexpected(client.error());

  // The designators must follow the order in which AppState declares its members. `users`, the
  // accounts, the client and the settings are moved from here; use `state` from now on.
  AppState state{.users = std::move(users),
                 .accounts = std::move(*accounts),
                 .http_client = std::move(*client),
                 .settings = std::make_shared<const Settings>(std::move(run_options.settings)),
                 .metrics = metrics,
                 .metrics_token = std::move(metrics_token)};
  if (config.public_origin) {
    if (auto origin = parse_origin(*config.public_origin)) {
      state.public_origin = std::make_shared<const Origin>(std::move(*origin));
    }
  }
  // Every event goes to the operator log, and to the record when it is on.
  std::shared_ptr<ActivityRecord> record;
  if (config.activity) record = std::make_shared<ActivityRecord>(activity_options(config));
  // Called even when the record is off and the pointer null. It has to come before build_routes,
  // which copies the state: a later change to it would not reach the handlers.
  wire_events(state, std::move(record));
  std::vector<std::string> route_templates;
  http::Handler routes = build_routes(state, &route_templates);
  // The templates are known only after the table is built, and are handed over before the first
  // request can arrive.
  metrics->set_routes(std::move(route_templates));

  auto addresses = resolve_listen_addresses(config.host, config.port);
  if (!addresses) co_return std::unexpected(addresses.error());
  // Accepting runs on a thread of its own (see Runtime::acceptor_context).
  auto acceptor = bind_listener(runtime.acceptor_context(), *addresses);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  std::optional<asio::ip::tcp::acceptor> metrics_acceptor;
  if (config.metrics_listen) {
    auto bound = bind_metrics_listener(*config.metrics_listen, runtime);
    if (!bound) co_return std::unexpected(bound.error());
    metrics_acceptor.emplace(std::move(*bound));
  }

  boost::system::error_code ec;
  // Read back from the socket, because the configured host may have resolved to several addresses
  // and bind_listener may have passed over the first.
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return fail(ec);
  std::string shown = format_socket_address(local);
  if (!local.address().is_loopback()) {
    fmt::print(stderr,
               "WARNING: listening on non-loopback address {}; expose this service only through a "
               "trusted TLS reverse proxy or NetBird ACL\n",
               shown);
    std::fflush(stderr);
  }
  fmt::print("Listening on http://{}\n", shown);
  std::fflush(stdout);

  http::ServerOptions options;
  options.decorate = security_headers_decorator(*state.settings);
  if (config.trusted_proxy) {
    // This form of make_address throws if the text is no IP address; the exception leaves this
    // coroutine, and server_main reports it as fatal.
    options.trusted_proxy = boost::asio::ip::make_address(*config.trusted_proxy);
  }
  options.metrics = metrics;
  // Made here and not left to the server, so that the sampler reads the counts of the very object
  // the main listener uses. The options it is made from should be final by now.
  std::shared_ptr<http::ListenerLimits> limits = http::make_listener_limits(options);
  // Comes before the metrics listener starts, so that its first scrape already finds the sampler.
  wire_metrics(state, limits);
  if (metrics_acceptor) {
    // Has to come before the main serve call, which does not return while serving goes on.
    auto started = start_metrics_listener(std::move(*metrics_acceptor), state, runtime);
    if (!started) co_return std::unexpected(started.error());
  }
  // The acceptor is passed by reference and lives in this frame, so the call is awaited here and
  // not spawned.
  co_return co_await http::serve(*acceptor, runtime, std::move(routes), std::move(options),
                                 std::move(limits));
}

}  // namespace varnhold
