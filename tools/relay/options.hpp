#pragma once
// Command-line options of varnhold-relay: the one-shot join and `serve`.
// Addresses are read as the server reads them (core/endpoint.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/endpoint.hpp"
#include "core/error.hpp"
#include "settings.hpp"

namespace varnhold::relay {

// Varnhold's address: plain HTTP, or TLS (https://, wss://) with its
// certificate checked against the system's trust store or `ca_file`.
struct ServerUrl {
  Endpoint endpoint;
  bool tls = false;
};

// What every tunnel of this relay needs: Varnhold's address and how to reach
// it, the session server to relay to, and the API key.
struct TunnelSettings {
  Endpoint server;
  bool tls = false;
  std::optional<std::string> ca_file;
  Endpoint session_server{std::string(production_session_server_host), "443"};
  std::string api_key;
};

struct JoinOptions {
  TunnelSettings tunnel;
  std::string uuid;
  std::string server_id;
  // Varnhold's 429 (another join of the key is open) is tried again for 30 s
  // unless this is false (--no-wait).
  bool wait_for_turn = true;
};

struct ServeOptions {
  TunnelSettings tunnel;
  Endpoint listen;
  // The secret every join's accessToken must equal; none lets any local process ask.
  std::optional<std::string> token;
  // Local connections served at once; one more is answered 503 and closed.
  // Room for every waiting join, and a few more for the refusals.
  std::size_t max_connections = 160;
  // Joins waiting for the key's turn behind the one running; one more is
  // answered 503. Sized for a farm of bots started at once.
  std::size_t max_waiting_joins = 128;
};

// --help or -h: the usage text, and nothing else.
struct HelpRequest {};
// --version: the version line, and nothing else.
struct VersionRequest {};

using Options = std::variant<JoinOptions, ServeOptions, HelpRequest, VersionRequest>;

// "http://host[:port][/]" (or ws://; port 80 when absent), or "https://…"
// (or wss://; port 443 when absent). IPv6 addresses go in brackets.
std::optional<ServerUrl> parse_server_url(std::string_view text);

// The usage lines ("Usage: …" and "  or:  …"), printed with every error; help2man
// takes the man page's synopsis from them.
std::string usage_text();

// The whole --help text: the usage lines, what the two forms do and every
// option, from the same declarations that parse_options reads.
std::string help_text();

// The options of `argv`; the error text says what is wrong. The API key comes
// from --api-key-file or `api_key_env` (VARNHOLD_API_KEY), never the command line.
// A plain http:// server that is not a loopback address is refused unless
// --insecure-http is given: the key would cross the network in clear text.
Result<Options> parse_options(int argc, const char* const* argv, const char* api_key_env);

}  // namespace varnhold::relay
