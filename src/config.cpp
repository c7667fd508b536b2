/*
 * Turns TOML text into a checked `Config` and back, and loads it from disk. Loading reads the file
 * and parses it; when the read yields no text, the defaults are written out and returned instead.
 * Parsing goes key by key over one table, each reader filling the same `Config`, and the first
 * problem ends it with a message that names the key and, for a bad value, its place in the text. A
 * half-filled `Config` is dropped on an error, so callers get a complete one or none. Keys that no
 * reader asks for are ignored.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <sstream>

#include "core/blocking.hpp"
#include "core/endpoint.hpp"
#include "core/files.hpp"
#include "core/toml.hpp"
#include "state_file.hpp"

namespace varnhold {
namespace {

// toml++ counts both from 1, so the numbers match what an editor shows.
std::string position(const toml::source_region& where) {
  return fmt::format("line {}, column {}", where.begin.line, where.begin.column);
}

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "value";
  }
}

// A whole number for `key` within [low, high], or the reader's error.
Result<std::optional<std::int64_t>> bounded_integer(const toml::table& table, const char* key,
                                                    std::int64_t low, std::int64_t high) {
  // Three results: an error, success with no value when the key is absent (the caller keeps its
  // default), or success with the number. Callers therefore test twice, first the result and then
  // the optional inside it.
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  // The type is tested before the value is taken because toml++'s `value()` also converts: a whole
  // float such as 7.0 would otherwise pass as the integer 7.
  if (!node->is_integer()) {
    return fail(fmt::format("invalid type: {}, expected an integer for key `{}` at {}",
                            type_name(*node), key, position(node->source())));
  }
  const std::int64_t value = node->value<std::int64_t>().value();
  // Both ends are allowed: with 1 to 36500, 1 and 36500 pass while 0 and 36501 fail.
  if (value < low || value > high) {
    return fail(fmt::format("invalid value: integer `{}`, expected {} to {} for key `{}` at {}",
                            value, low, high, key, position(node->source())));
  }
  return value;
}

// The activity record's keys: `activity` (a boolean), `activity_days` and
// `activity_max_bytes`.
Result<void> read_activity(const toml::table& table, Config& config) {
  // `get` gives null for an absent key, and then the field keeps the default from `Config`.
  if (const toml::node* on = table.get("activity")) {
    if (!on->is_boolean()) {
      return fail(fmt::format("invalid type: {}, expected a boolean for key `activity` at {}",
                              type_name(*on), position(on->source())));
    }
    config.activity = on->value<bool>().value();
  }
  auto days = bounded_integer(table, "activity_days", 1, 36500);
  if (!days) return std::unexpected(days.error());
  if (*days) config.activity_days = **days;
  // From 1048576 (1 MiB) to 1125899906842624 (1 PiB) bytes. The upper bound is shifted as a 64-bit
  // number because 50 places are more than a 32-bit `int` has.
  auto bytes = bounded_integer(table, "activity_max_bytes", 1 << 20, std::int64_t{1} << 50);
  if (!bytes) return std::unexpected(bytes.error());
  // The lower bound has already ruled out negative numbers, so the change to unsigned keeps the
  // value.
  if (*bytes) config.activity_max_bytes = static_cast<std::uint64_t>(**bytes);
  return {};
}

// `public_origin`: an origin as browsers send it, "http(s)://host[:port]"
// (a trailing slash is dropped).
Result<void> read_public_origin(const toml::table& table, Config& config) {
  const toml::node* node = table.get("public_origin");
  if (node == nullptr) return {};
  std::optional<std::string> text = node->value<std::string>();
  if (!node->is_string() || !text) {
    return fail(fmt::format("invalid type: {}, expected an origin for key `public_origin` at {}",
                            type_name(*node), position(node->source())));
  }
  if (text->ends_with('/')) text->pop_back();
  if (!parse_origin(*text)) {
    return fail(fmt::format(
        "invalid value: `{}`, expected https://HOST[:PORT] or http://HOST[:PORT] for key "
        "`public_origin` at {}",
        *text, position(node->source())));
  }
  config.public_origin = std::move(*text);
  return {};
}

// `trusted_proxy`: the reverse proxy's IP address, as its connections arrive.
Result<void> read_trusted_proxy(const toml::table& table, Config& config) {
  const toml::node* node = table.get("trusted_proxy");
  if (node == nullptr) return {};
  std::optional<std::string> text = node->value<std::string>();
  boost::system::error_code ec;
  // The overload with an error code reports a bad address without throwing. It is skipped for a
  // value that is not a string, which leaves `ec` clear; that is why the next test repeats the
  // type checks. A host name fails here, as nothing is resolved.
  if (node->is_string() && text) boost::asio::ip::make_address(*text, ec);
  if (!node->is_string() || !text || ec) {
    return fail(fmt::format("invalid value: expected an IP address for key `trusted_proxy` at {}",
                            position(node->source())));
  }
  // Kept as the text that was written, not in the normal form of the parsed address.
  config.trusted_proxy = std::move(*text);
  return {};
}

// The metrics keys: `metrics_listen`, "host:port" (an IPv6 address in
// brackets), and `metrics_token_file`, the bearer token's file.
Result<void> read_metrics(const toml::table& table, Config& config) {
  if (const toml::node* node = table.get("metrics_listen")) {
    std::optional<std::string> text = node->value<std::string>();
    // Parsed only to check the form; the parts are discarded and the text itself is stored.
    if (!node->is_string() || !text || !parse_host_port(*text)) {
      return fail(
          fmt::format("invalid value: expected HOST:PORT (such as \"127.0.0.1:9464\") for key "
                      "`metrics_listen` at {}",
                      position(node->source())));
    }
    config.metrics_listen = std::move(*text);
  }
  if (const toml::node* node = table.get("metrics_token_file")) {
    if (!node->is_string()) {
      return fail(
          fmt::format("invalid type: {}, expected a file path for key `metrics_token_file` at {}",
                      type_name(*node), position(node->source())));
    }
    // Taking the value without a test is fine here, since the node is known to be a string. The
    // file is not opened, so a path to a missing file still parses.
    if (node->value<std::string>()->empty()) {
      return fail(fmt::format(
          "invalid value: empty string, expected a file path for key `metrics_token_file` at {}",
          position(node->source())));
    }
    config.metrics_token_file = node->value<std::string>().value();
  }
  return {};
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  toml::table table;
  try {
    // The name is only a label for toml++; `position` reports line and column without it.
    table = toml::parse(text, std::string_view{"config.toml"});
  } catch (const toml::parse_error& err) {
    return fail(
        fmt::format("TOML parse error at {}: {}", position(err.source()), err.description()));
  }

  Config config;
  const toml::node* host = table.get("host");
  // `host` and `port` are the two required keys. A missing one has no place in the text, so these
  // messages carry no position.
  if (host == nullptr) return fail("missing field `host`");
  if (!host->is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string for key `host` at {}",
                            type_name(*host), position(host->source())));
  }
  config.host = host->value<std::string>().value();

  const toml::node* port = table.get("port");
  if (port == nullptr) return fail("missing field `port`");
  if (!port->is_integer()) {
    return fail(fmt::format("invalid type: {}, expected u16 for key `port` at {}", type_name(*port),
                            position(port->source())));
  }
  std::int64_t value = port->value<std::int64_t>().value();
  // Checked while still 64 bits wide: after the cast below, 65536 would have become 0 unnoticed.
  // Port 0 itself is accepted.
  if (value < 0 || value > 65535) {
    return fail(fmt::format("invalid value: integer `{}`, expected u16 for key `port` at {}", value,
                            position(port->source())));
  }
  config.port = static_cast<std::uint16_t>(value);

  if (const toml::node* log = table.get("operator_log")) {
    if (!log->is_boolean()) {
      return fail(fmt::format("invalid type: {}, expected a boolean for key `operator_log` at {}",
                              type_name(*log), position(log->source())));
    }
    config.operator_log = log->value<bool>().value();
  }

  // Both keys follow the same rules, so each is paired with a pointer to the field it fills. An
  // absent key leaves its field unset, which the checks further down rely on.
  for (auto [key, out] : {std::pair{"seal_key_file", &config.seal_key_file},
                          std::pair{"seal_previous_key_file", &config.seal_previous_key_file}}) {
    const toml::node* file = table.get(key);
    if (file == nullptr) continue;
    if (!file->is_string()) {
      return fail(fmt::format("invalid type: {}, expected a file path for key `{}` at {}",
                              type_name(*file), key, position(file->source())));
    }
    if (file->value<std::string>()->empty()) {
      return fail(
          fmt::format("invalid value: empty string, expected a file path for key `{}` at {}", key,
                      position(file->source())));
    }
    *out = file->value<std::string>().value();
  }
  if (const toml::node* unseal = table.get("unseal")) {
    if (!unseal->is_boolean()) {
      return fail(fmt::format("invalid type: {}, expected a boolean for key `unseal` at {}",
                              type_name(*unseal), position(unseal->source())));
    }
    config.unseal = unseal->value<bool>().value();
  }
  // Both only mean something with the key they work with.
  if (!config.seal_key_file) {
    // Tested after all three keys have been read, so their order in the file does not matter. An
    // explicit `unseal = false` passes without a key file.
    if (config.seal_previous_key_file) {
      return fail("`seal_previous_key_file` needs `seal_key_file`");
    }
    if (config.unseal) return fail("`unseal` needs `seal_key_file`");
  }
  // These readers write straight into `config` and return only success or an error. With several
  // bad keys, the one read first is reported.
  if (auto activity = read_activity(table, config); !activity) {
    return std::unexpected(activity.error());
  }
  if (auto origin = read_public_origin(table, config); !origin) {
    return std::unexpected(origin.error());
  }
  if (auto proxy = read_trusted_proxy(table, config); !proxy) {
    return std::unexpected(proxy.error());
  }
  if (auto metrics = read_metrics(table, config); !metrics) {
    return std::unexpected(metrics.error());
  }
  return config;
}

std::string serialize_config(const Config& config) {
  toml::table table;
  // `host` and `port` are written always because `parse_config` refuses a text without them.
  table.insert("host", config.host);
  table.insert("port", static_cast<std::int64_t>(config.port));
  if (config.operator_log) table.insert("operator_log", true);
  if (config.activity) table.insert("activity", true);
  // Compared with a fresh `Config`, so a default is left out of the text and reading it back gives
  // the same number.
  if (config.activity_days != Config{}.activity_days) {
    table.insert("activity_days", config.activity_days);
  }
  if (config.activity_max_bytes != Config{}.activity_max_bytes) {
    // TOML integers are signed 64-bit. A size that came through `parse_config` is at most 2^50 and
    // fits.
    table.insert("activity_max_bytes", static_cast<std::int64_t>(config.activity_max_bytes));
  }
  if (config.seal_key_file) table.insert("seal_key_file", *config.seal_key_file);
  if (config.seal_previous_key_file) {
    table.insert("seal_previous_key_file", *config.seal_previous_key_file);
  }
  if (config.unseal) table.insert("unseal", true);
  if (config.metrics_listen) table.insert("metrics_listen", *config.metrics_listen);
  if (config.metrics_token_file) table.insert("metrics_token_file", *config.metrics_token_file);
  // toml++ writes keys sorted, which happens to be the fixed order activity,
  // activity_days, activity_max_bytes, host, metrics_listen, metrics_token_file,
  // operator_log, port, seal_key_file, seal_previous_key_file, unseal.
  std::ostringstream out;
  // Basic (double-quoted) strings, as TOML writers usually emit them.
  out << toml::toml_formatter(table, toml::toml_formatter::default_flags &
                                         ~toml::format_flags::allow_literal_strings)
      << '\n';
  return out.str();
}

boost::asio::awaitable<Result<Config>> load_config(std::filesystem::path path) {
  // The lambda borrows `path`, which works across the suspension because the parameter is taken by
  // value and lives in the coroutine's frame until it ends.
  auto text = co_await run_blocking([&path] { return read_file(path); });
  if (!text) co_return std::unexpected(text.error());
  if (*text) co_return parse_config(**text);

  Config defaults;
  // The same defaults are written and returned, without parsing the new text again. If the write
  // fails, the load fails too and does not go on with unsaved defaults.
  std::string contents = serialize_config(defaults);
  auto written = co_await atomic_write(path, contents);
  if (!written) co_return std::unexpected(written.error());
  co_return defaults;
}

}  // namespace varnhold
