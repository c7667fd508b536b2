#pragma once
// Everything from loading the account cache to serving.

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "core/error.hpp"
#include "core/https_client.hpp"
#include "http/runtime.hpp"
#include "settings.hpp"
#include "users/users_store.hpp"

namespace varnhold {

// What the product binary never changes: the outside services and the trust of
// the outbound HTTPS client. The test launcher points them at local fakes.
struct RunOptions {
  Settings settings;
  HttpsClientOptions client;
};

// Loads the account cache, builds the state and the route table, binds,
// prints where it listens and serves. Returns only with an error.
boost::asio::awaitable<Result<void>> run(Config config, UsersStore users, http::Runtime& runtime,
                                         RunOptions options = {});

// The whole process from the working directory's files: runtime, start-up,
// fatal lines. Returns the exit status (serving only ends with an error).
int server_main(RunOptions options = {});

}  // namespace varnhold
