/*
 * Answers scrapes with the metrics text, guards them with a bearer token where one is wanted, and
 * supplies the live numbers. A request passes metrics_token_layer, if the route has it, and then
 * answer_metrics, which renders away from the network threads. The metrics listener's own table
 * has no token layer. wire_metrics installs the sampler that reads connection, tunnel and record
 * state.
 */
#include "app/metrics_handler.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/blocking.hpp"
#include "core/constant_time.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace varnhold {

namespace asio = boost::asio;
using http::bhttp::status;

namespace {

// Shorter tokens are guessable by whoever can reach the listener.
constexpr std::size_t min_metrics_token_length = 16;

asio::awaitable<http::Response> answer_metrics(std::shared_ptr<const Metrics> metrics) {
  // The lambda holds its own shared pointer, so the metrics outlive the rendering whatever happens
  // to the route table.
  auto render = [metrics]() -> Result<std::string> { return metrics->render(); };
  Result<std::string> text = co_await run_blocking(render);
  if (!text) co_return http::make_response(status::internal_server_error);
  http::Response response = http::text_response(status::ok, std::move(*text));
  response.set(http::bhttp::field::content_type, metrics_content_type);
  response.set(http::bhttp::field::cache_control, "no-store");
  co_return response;
}

bool bearer_matches(const http::Request& request, const std::string& token) {
  auto it = request.message.find(http::bhttp::field::authorization);
  if (it == request.message.end()) return false;
  constexpr std::string_view scheme = "Bearer ";
  const std::string_view value = it->value();
  // The scheme matches in any letter case, but its single space is part of the prefix: in "Bearer
  // x" the second space counts as the first byte of the token.
  if (value.size() < scheme.size() ||
      !text::equals_ignoring_ascii_case(value.substr(0, scheme.size()), scheme)) {
    return false;
  }
  return constant_time_eq(value.substr(scheme.size()), token);
}

asio::awaitable<http::Response> metrics_not_found(http::Request&) {
  co_return http::make_response(status::not_found);
}

}  // namespace

http::Handler metrics_handler(std::shared_ptr<const Metrics> metrics) {
  return [metrics](http::Request&) { return answer_metrics(metrics); };
}

// The token is dereferenced on every request without a check, so `token` must not be null;
// build_routes adds the layer only when one is set. A refused request never reaches `next`, so
// nothing is rendered for it.
http::Layer metrics_token_layer(std::shared_ptr<const std::string> token) {
  return [token](http::Request& request, const http::Handler& next) {
    if (!bearer_matches(request, *token)) {
      http::Response refused = http::make_response(status::unauthorized);
      refused.set(http::bhttp::field::www_authenticate, "Bearer");
      return http::answer_now(std::move(refused));
    }
    return next(request);
  };
}

Result<std::string> read_metrics_token(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(fmt::format("metrics token file {}: {}", path, text.error().message));
  // The read itself succeeded here, but the inner optional is empty because there is no such file.
  if (!*text) return fail(fmt::format("metrics token file {}: not found", path));
  std::string token = std::move(**text);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' ||
                            token.back() == '\t')) {
    token.pop_back();
  }
  // Measured after trimming: 15 characters and a newline make 16 bytes in the file and are still
  // refused.
  if (token.size() < min_metrics_token_length || !text::is_visible_ascii(token)) {
    return fail(fmt::format(
        "metrics token file {}: expected a token of at least {} visible ASCII characters", path,
        min_metrics_token_length));
  }
  return token;
}

http::Handler metrics_listener_routes(const AppState& state) {
  http::Router router;
  router.get(std::string(metrics_path), metrics_handler(state.metrics));
  router.fallback(metrics_not_found);
  return router.into_handler();
}

void wire_metrics(AppState& state, std::shared_ptr<const http::ListenerLimits> limits) {
  // The sampler is kept by the metrics object, so it holds the limits weakly and does not prolong
  // their life. Once they are gone, the two listener fields keep their defaults.
  std::weak_ptr<const http::ListenerLimits> weak_limits = limits;
  state.metrics->set_sampler(
      [weak_limits, tunnels = state.tunnel_slots, record = state.activity]() {
        MetricsSample sample;
        if (auto listener = weak_limits.lock()) {
          sample.connections_open = listener->open_connections();
          sample.body_budget_bytes = listener->reserved_bytes();
        }
        const std::size_t free = tunnels->available();
        // The comparison keeps the unsigned subtraction from wrapping: three slots taken gives 3,
        // and a free count at or above the total gives 0.
        sample.tunnels_open = free < tunnel_slot_count ? tunnel_slot_count - free : 0;
        if (record) sample.activity_write_failures = record->health().write_failures;
        return sample;
      });
}

}  // namespace varnhold
