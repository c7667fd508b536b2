#pragma once
// Addresses and identifiers of the outside services. The server runs with the
// production defaults; tests point them at local fakes.

#include <chrono>
#include <string>
#include <string_view>

namespace varnhold {

// The session server that clients join through; varnhold-relay connects to it
// (port 443) and the server checks its certificate against this name.
inline constexpr std::string_view production_session_server_host = "sessionserver.mojang.com";

struct Settings {
  std::string session_server_host{production_session_server_host};
  std::string avatar_origin = "https://mc-heads.net";
  std::string microsoft_oauth_base = "https://login.live.com";
  std::string default_client_id = "00000000402b5328";
  std::string default_scope = "service::user.auth.xboxlive.com::MBI_SSL";
  std::string xbox_user_auth_base = "https://user.auth.xboxlive.com";
  std::string xbox_site_name = "user.auth.xboxlive.com";
  std::string xbox_relying_party = "http://auth.xboxlive.com";
  std::string xsts_base = "https://xsts.auth.xboxlive.com";
  std::string xsts_relying_party = "rp://api.minecraftservices.com/";
  std::string minecraft_services_base = "https://api.minecraftservices.com";

  // The tunnelled join: the trust anchors for the session server (PEM; empty
  // means the built-in Mozilla root list), the time limit of each step, and
  // the hard limit after which the relay's connection is closed whatever is
  // still pending on it.
  std::string session_server_roots_pem;
  std::chrono::milliseconds tunnel_handshake_limit = std::chrono::seconds(10);
  std::chrono::milliseconds tunnel_write_limit = std::chrono::seconds(10);
  std::chrono::milliseconds tunnel_flush_limit = std::chrono::seconds(10);
  std::chrono::milliseconds tunnel_read_limit = std::chrono::seconds(15);
  std::chrono::milliseconds tunnel_hard_limit = std::chrono::seconds(60);
};

}  // namespace varnhold
