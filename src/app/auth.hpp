#pragma once
// The authentication layer of the protected API group, and how handlers
// behind it get the caller.

#include <expected>

#include "app/app_state.hpp"
#include "http/router.hpp"
#include "users/user.hpp"

namespace varnhold {

// Answers 401 with an empty body unless the request proves an identity (an
// API key as bearer token, or the session cookie); otherwise attaches a copy
// of the caller's User to the request and passes it on unchanged.
http::Layer middleware(AppState state);

// The User attached by `middleware`, or the 500 rejection when a handler runs
// outside the layer.
std::expected<const User*, http::Response> authenticated_user(const http::Request& request);

}  // namespace varnhold
