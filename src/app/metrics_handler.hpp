#pragma once
// GET /metrics: the Prometheus exposition, on a listener of its own or, behind
// a bearer token of its own, on the main listener.

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/metrics.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace varnhold {

inline constexpr std::string_view metrics_path = "/metrics";
inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// Answers with the exposition, rendered on the blocking pool (it reads /proc).
http::Handler metrics_handler(std::shared_ptr<const Metrics> metrics);

// Lets through only a request whose Authorization is "Bearer <token>",
// compared in constant time; anything else is answered 401.
http::Layer metrics_token_layer(std::shared_ptr<const std::string> token);

// The token from `path`: the file's text less trailing white space, which
// must leave at least 16 visible ASCII characters.
Result<std::string> read_metrics_token(const std::string& path);

// The route table of the metrics listener: /metrics, and 404 for every other path.
http::Handler metrics_listener_routes(const AppState& state);

// The metrics that read the state of `state` at every scrape (open
// connections and tunnels, the request budget, the record's failed writes),
// before serving. (The events sink is wire_events's.)
void wire_metrics(AppState& state, std::shared_ptr<const http::ListenerLimits> limits);

}  // namespace varnhold
