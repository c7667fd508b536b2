#include "app/routes.hpp"

#include "http/router.hpp"
#include "http/security_headers.hpp"
#include "http/static_files.hpp"

namespace varnhold {

http::Handler build_routes(const AppState& state) {
  http::Router protected_group;
  // The authenticated API joins this group with its handlers and layer.

  http::Router public_group;

  http::Router root;
  root.nest("/api", std::move(public_group.merge(std::move(protected_group))));
  root.fallback(http::static_files(std::string(static_dir)));
  root.layer(http::security_headers(state.settings->avatar_origin));
  return root.into_handler();
}

std::function<void(http::Response&)> security_headers_decorator(const Settings& settings) {
  return [csp = http::content_security_policy(settings.avatar_origin)](http::Response& response) {
    http::apply_security_headers(response, csp);
  };
}

}  // namespace varnhold
