#pragma once
// The application state every handler and layer receives a copy of. Every
// member is a shared handle, so copies are cheap and see the same objects.

#include <memory>

#include "accounts/accounts_store.hpp"
#include "accounts/sign_ins.hpp"
#include "activity/activity_record.hpp"
#include "core/endpoint.hpp"
#include "core/event.hpp"
#include "core/https_client.hpp"
#include "core/metrics.hpp"
#include "core/permits.hpp"
#include "settings.hpp"
#include "users/sessions.hpp"
#include "users/users_store.hpp"
#include "ws_tunnel/user_tunnels.hpp"

namespace varnhold {

// Tunnels open at once, over all users.
inline constexpr std::size_t tunnel_slot_count = 64;
// Outbound requests a user's calls may have in flight at once (certificates
// and the renewals they cause), and all users' together: a user who sends
// thousands of requests at once cannot open thousands of TLS connections.
inline constexpr std::size_t outbound_per_user = 4;
inline constexpr std::size_t outbound_slot_count = 32;

struct AppState {
  UsersStore users;
  AccountsStore accounts;
  // The one outbound HTTPS client, created at start-up.
  std::shared_ptr<HttpsClient> http_client;
  std::shared_ptr<Semaphore> tunnel_slots = std::make_shared<Semaphore>(tunnel_slot_count);
  std::shared_ptr<UserTunnels> user_tunnels = std::make_shared<UserTunnels>();
  std::shared_ptr<Semaphore> outbound_slots = std::make_shared<Semaphore>(outbound_slot_count);
  std::shared_ptr<UserPermits> user_outbound = std::make_shared<UserPermits>(outbound_per_user);
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<const Settings> settings = std::make_shared<const Settings>();
  // Where events go: the operator log, and the activity record when it is on.
  // The sign-in table emits into the same sinks.
  std::shared_ptr<const EventSinks> events = operator_log_only();
  // The add-account sign-ins of the last day, in memory only.
  std::shared_ptr<SignIns> sign_ins = std::make_shared<SignIns>();
  // The origin browsers reach the server at (config.toml's public_origin);
  // none: a change's Origin need only name the request's own host and port.
  std::shared_ptr<const Origin> public_origin;
  // The activity record; none unless config.toml switches it on.
  std::shared_ptr<ActivityRecord> activity;
  // Counted always; shown at /metrics only when config.toml asks for it.
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  // The bearer token of GET /metrics on the main listener; none: no such route.
  std::shared_ptr<const std::string> metrics_token;
};

}  // namespace varnhold
