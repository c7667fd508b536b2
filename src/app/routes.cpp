/*
 * Assembles the handler that answers the main listener's requests. Routes are collected in groups,
 * each with its own layer, and then joined under one root, so login needs no session and the
 * metrics token concerns /metrics alone. The handlers work on copies of the state, which must
 * therefore be complete before build_routes is called.
 */
#include "app/routes.hpp"

#include "app/activity_handler.hpp"
#include "app/auth.hpp"
#include "app/handlers.hpp"
#include "app/metrics_handler.hpp"
#include "app/tunnel_handler.hpp"
#include "http/router.hpp"
#include "http/security_headers.hpp"
#include "http/static_files.hpp"

namespace varnhold {

namespace {

using StateHandler = HandlerResult (*)(const AppState&, http::Request&);

// A route handler holding its own copy of the state.
http::Handler with_state(const AppState& state, StateHandler handler) {
  // The handler gets a reference to the copy inside this closure, not to the caller's object, so
  // the reference stays good while the route table lives.
  return [state, handler](http::Request& request) { return handler(state, request); };
}

}  // namespace

http::Handler build_routes(const AppState& state) {
  return build_routes(state, nullptr);
}

http::Handler build_routes(const AppState& state, std::vector<std::string>* route_templates) {
  http::Router protected_group;
  protected_group.get("/get_accounts", with_state(state, get_accounts))
      .del("/remove_account", with_state(state, remove_account))
      .get("/get_users", with_state(state, get_users))
      .get("/get_user", with_state(state, get_user))
      .post("/add_user", with_state(state, add_user))
      .del("/remove_user", with_state(state, remove_user))
      .get("/session", with_state(state, current_session))
      .post("/logout", with_state(state, logout));
  // Built directly because with_state takes only plain functions of state and request, and the
  // tunnel also needs an access token source.
  protected_group.get("/authenticate", tunnel_handler(state, access_token_source(state)));
  protected_group.post("/certificates", with_state(state, certificates))
      .post("/add_account", with_state(state, add_account))
      .get("/sign_ins", with_state(state, sign_ins));
  // Only with the record on: otherwise the path stays the static fallback's.
  if (state.activity) protected_group.get("/activity", with_state(state, get_activity));
  // Handlers that read the attached caller depend on this layer, so their routes belong in this
  // group and not in the public one.
  protected_group.layer(auth_layer(state));

  http::Router public_group;
  public_group.post("/login", with_state(state, login));

  http::Router root;
  // Nesting adds the prefix: "/login" is served as "/api/login".
  root.nest("/api", std::move(public_group.merge(std::move(protected_group))));
  // Only with a token: otherwise the path stays the static fallback's.
  if (state.metrics_token) {
    http::Router metrics_group;
    metrics_group.get(std::string(metrics_path), metrics_handler(state.metrics))
        .layer(metrics_token_layer(state.metrics_token));
    root.merge(std::move(metrics_group));
  }
  root.fallback(http::static_files(std::string(static_dir)));
  // Put on the root after the groups and the fallback are in place, so that static files and
  // refusals from the inner layers get the headers too.
  root.layer(http::security_headers(state.settings->avatar_origin));
  // Read once the table is complete, so the optional routes are included when they are on.
  if (route_templates) *route_templates = root.route_templates("static");
  return root.into_handler();
}

std::function<void(http::Response&)> security_headers_decorator(const Settings& settings) {
  // The policy text is built once and kept in the closure, which needs no reference to `settings`
  // afterwards.
  return [csp = http::content_security_policy(settings.avatar_origin)](http::Response& response) {
    http::apply_security_headers(response, csp);
  };
}

}  // namespace varnhold
