#pragma once
// The authentication layer of the protected API group, and how handlers
// behind it get the caller.

#include <cstddef>
#include <expected>
#include <string_view>

#include "app/app_state.hpp"
#include "http/router.hpp"
#include "users/user.hpp"

namespace varnhold {

// Answers 401 with an empty body unless the request proves an identity (an
// API key as bearer token, or the session cookie); otherwise attaches the
// caller's User (a handle into the users snapshot, not a copy) to the
// request and passes it on unchanged.
//
// Cross-site rules for the cookie, which browsers attach to requests that
// other pages make: when the cookie decides, a request carrying more than one
// session cookie is 401 (a sibling domain may plant its own), and a request
// that changes something (any method but GET and HEAD, or a protocol switch)
// whose Origin is not the request's own host and port is 403, before anything
// else happens. With a public origin configured, the Origin must be exactly
// that one (scheme, host and port), so that a page on the plain-http origin
// of the same host cannot pass for the https one. Bearer keys are never sent by browsers on their
// own and are not subject to either rule.
http::Layer auth_layer(AppState state);

// Whether the Origin header value `origin` names the host and port of `host`
// (the Host header or :authority). Host names compare without letter case; an
// Origin without a port has its scheme's (http 80, https 443); a Host without
// a port matches either scheme's default, since a TLS proxy may sit in front.
// "null" and anything unreadable match nothing.
bool same_origin(std::string_view origin, std::string_view host);

// The User attached by `auth_layer`, or the 500 rejection when a handler runs
// outside the layer.
std::expected<const User*, http::Response> authenticated_user(const http::Request& request);

}  // namespace varnhold
