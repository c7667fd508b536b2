#include "app/run.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/activity_handler.hpp"
#include "app/app_state.hpp"
#include "app/listen_address.hpp"
#include "app/routes.hpp"
#include "core/blocking.hpp"
#include "core/endpoint.hpp"
#include "http/server.hpp"

namespace varnhold {
namespace asio = boost::asio;

asio::awaitable<Result<void>> run(Config config, UsersStore users, http::Runtime& runtime,
                                  RunOptions run_options) {
  // The seal keys are read (and refused) before the cache, whether or not it
  // exists. Named locals, not temporaries, inside co_await: g++ 12 miscompiles those.
  auto read_keys = [&config] {
    return CacheSealing::from_files(config.seal_key_file, config.seal_previous_key_file,
                                    config.unseal);
  };
  auto sealing = co_await run_blocking(read_keys);
  if (!sealing) co_return std::unexpected(sealing.error());
  CacheSealing cache_sealing = std::move(*sealing);
  auto accounts = co_await AccountsStore::load("accounts_cache.json", std::move(cache_sealing));
  if (!accounts) co_return std::unexpected(accounts.error());

  auto client = HttpsClient::create(run_options.client);
  if (!client) co_return std::unexpected(client.error());

  AppState state{.users = std::move(users),
                 .accounts = std::move(*accounts),
                 .http_client = std::move(*client),
                 .settings = std::make_shared<const Settings>(std::move(run_options.settings))};
  if (config.public_origin) {
    if (auto origin = parse_origin(*config.public_origin)) {
      state.public_origin = std::make_shared<const Origin>(std::move(*origin));
    }
  }
  // Every event goes to the operator log, and to the record when it is on.
  std::shared_ptr<ActivityRecord> record;
  if (config.activity) record = std::make_shared<ActivityRecord>(activity_options(config));
  wire_events(state, std::move(record));
  http::Handler routes = build_routes(state);

  auto addresses = resolve_listen_addresses(config.host, config.port);
  if (!addresses) co_return std::unexpected(addresses.error());
  // Accepting runs on a thread of its own (see Runtime::acceptor_context).
  auto acceptor = bind_listener(runtime.acceptor_context(), *addresses);
  if (!acceptor) co_return std::unexpected(acceptor.error());

  boost::system::error_code ec;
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
    options.trusted_proxy = boost::asio::ip::make_address(*config.trusted_proxy);
  }
  co_return co_await http::serve(*acceptor, runtime, std::move(routes), std::move(options));
}

}  // namespace varnhold
