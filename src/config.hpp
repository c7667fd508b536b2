#pragma once
// The listening address, read from config.toml (created with defaults when
// the file does not exist).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnhold {

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  // The operator log's event lines on standard error; off unless asked for,
  // so that by default the console shows only its fixed lines.
  bool operator_log = false;
  // Tokens sealed at rest in accounts_cache.json (accounts/cache_sealing.hpp):
  // the key file, a key from before a rotation that still opens the file, and
  // `unseal` to write the file clear again. All off unless asked for.
  std::optional<std::string> seal_key_file;
  std::optional<std::string> seal_previous_key_file;
  bool unseal = false;
  // The address browsers reach the server at, "https://host[:port]" or
  // "http://…" (behind a TLS proxy, the proxy's): a cookie-authenticated
  // change must then come from exactly this origin, scheme included.
  std::optional<std::string> public_origin;
  // The reverse proxy in front, an IP address: its connections are not
  // counted per client address (every client's requests come through it).
  std::optional<std::string> trusted_proxy;
  // The activity record (activity.sqlite3): off unless asked for; events
  // older than `activity_days` are pruned, and the oldest first beyond
  // `activity_max_bytes`.
  bool activity = false;
  std::int64_t activity_days = 90;
  std::uint64_t activity_max_bytes = std::uint64_t{256} << 20;
  // GET /metrics, off unless asked for: on a listener of its own at this
  // "host:port" that serves nothing else, and/or on the main listener for
  // whoever sends the bearer token held in this file.
  std::optional<std::string> metrics_listen;
  std::optional<std::string> metrics_token_file;
};

// Parses the text of config.toml: `host` and `port` required, `operator_log`
// optional (a boolean), `seal_key_file` and `seal_previous_key_file` optional
// (non-empty strings), `unseal` optional (a boolean; the last two only with
// `seal_key_file`), `activity` optional (a boolean), `activity_days` (1 to
// 36500) and `activity_max_bytes` (at least 1 MiB) optional, `metrics_listen`
// ("host:port") and `metrics_token_file` (a non-empty path) optional, other
// keys ignored.
Result<Config> parse_config(std::string_view text);
// The TOML form of a configuration, one `key = value` line per key;
// `operator_log`, the sealing and the activity keys only when set, so the
// defaults keep their two lines.
std::string serialize_config(const Config& config);

// Reads `path`; when it does not exist, writes the defaults there (atomically)
// and returns them. Any other read or parse error is returned.
boost::asio::awaitable<Result<Config>> load_config(std::filesystem::path path);

}  // namespace varnhold
