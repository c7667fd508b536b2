#pragma once
// Everything from loading the account cache to serving.

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "core/error.hpp"
#include "http/runtime.hpp"
#include "users/users_store.hpp"

namespace varnhold {

// Loads the account cache, builds the state and the route table, binds,
// prints where it listens and serves. Returns only with an error.
boost::asio::awaitable<Result<void>> run(Config config, UsersStore users, http::Runtime& runtime);

}  // namespace varnhold
