#pragma once
// The route table: the JSON API under /api (a public group and the protected
// group behind the authentication layer), the static files as fallback, and
// the security headers around everything.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "http/message.hpp"

namespace varnhold {

// Where the web interface's files are served from, relative to the working directory.
inline constexpr std::string_view static_dir = "static";

http::Handler build_routes(const AppState& state);
// The same, with the route templates of the table (for the metrics'
// labels, in the router's order) written to `route_templates`.
http::Handler build_routes(const AppState& state, std::vector<std::string>* route_templates);

// Puts the security headers on the answers the connection layer makes itself.
std::function<void(http::Response&)> security_headers_decorator(const Settings& settings);

}  // namespace varnhold
