#include "relay/options.hpp"

#include <fmt/core.h>

#include <fstream>
#include <map>
#include <set>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace varnhold::relay {
namespace {

// A whole number from `low` to `high`, digits only.
std::optional<std::size_t> count_in(std::string_view text, std::size_t low, std::size_t high) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The first line of a secret file, without the line ending and trailing blanks.
Result<std::string> read_secret(const std::string& path, std::string_view what) {
  std::ifstream file(path);
  if (!file) return fail(fmt::format("cannot read the {} file {}", what, path));
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  if (line.empty()) return fail(fmt::format("the {} file {} is empty", what, path));
  return line;
}

}  // namespace

std::optional<ServerUrl> parse_server_url(std::string_view text) {
  struct Scheme {
    std::string_view prefix;
    bool tls;
  };
  std::optional<bool> tls;
  for (const Scheme scheme : {Scheme{"http://", false}, Scheme{"ws://", false},
                              Scheme{"https://", true}, Scheme{"wss://", true}}) {
    if (text.starts_with(scheme.prefix)) {
      text.remove_prefix(scheme.prefix.size());
      tls = scheme.tls;
      break;
    }
  }
  if (!tls && text.find("://") != std::string_view::npos) return std::nullopt;
  const bool secure = tls.value_or(false);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  auto endpoint = parse_authority(text, secure ? "443" : "80");
  if (!endpoint) return std::nullopt;
  return ServerUrl{std::move(*endpoint), secure};
}

Result<Options> parse_options(int argc, const char* const* argv, const char* api_key_env) {
  int first = 1;
  const bool serve = argc > 1 && std::string_view(argv[1]) == "serve";
  if (serve) first = 2;
  const std::set<std::string_view> known =
      serve ? std::set<std::string_view>{"--listen",           "--server",
                                         "--session-server",   "--api-key-file",
                                         "--token-file",       "--ca-file",
                                         "--insecure-http",    "--max-connections",
                                         "--max-waiting-joins"}
            : std::set<std::string_view>{"--server",         "--uuid",         "--server-id",
                                         "--session-server", "--api-key-file", "--ca-file",
                                         "--insecure-http",  "--no-wait"};
  std::map<std::string, std::string, std::less<>> values;
  for (int i = first; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return HelpRequest{};
    if (name == "--version") return VersionRequest{};
    if (name == "--api-key") return fail("the API key is not taken from the command line");
    if (!known.contains(name)) return fail(fmt::format("unknown argument {}", name));
    if (name == "--insecure-http" || name == "--no-wait") {
      values.emplace(name, "");  // a switch, without a value
      continue;
    }
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", name));
    if (values.contains(name)) return fail(fmt::format("{} given twice", name));
    values.emplace(name, argv[++i]);
  }
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };

  TunnelSettings connection;
  auto server_text = value("--server");
  if (!server_text) return fail("--server is required");
  auto server = parse_server_url(*server_text);
  if (!server) {
    return fail(fmt::format("--server must be https://HOST[:PORT] or http://HOST[:PORT], not {}",
                            *server_text));
  }
  connection.server = server->endpoint;
  connection.tls = server->tls;
  if (!connection.tls && !values.contains("--insecure-http") &&
      !loopback_address(connection.server.host)) {
    return fail(fmt::format(
        "--server {} is plain HTTP to another machine: the API key would cross the network in "
        "clear text; use https:// (or --insecure-http if the network is trusted)",
        *server_text));
  }
  connection.ca_file = value("--ca-file");
  if (auto text = value("--session-server")) {
    auto session = parse_host_port(*text);
    if (!session) {
      return fail(fmt::format("--session-server must be HOST:PORT, not {}", *text));
    }
    connection.session_server = *session;
  }
  if (auto file = value("--api-key-file")) {
    auto key = read_secret(*file, "API key");
    if (!key) return std::unexpected(key.error());
    connection.api_key = *key;
  } else if (const char* key = api_key_env) {
    connection.api_key = key;
  }
  if (connection.api_key.empty()) {
    return fail("no API key (--api-key-file or VARNHOLD_API_KEY)");
  }

  if (serve) {
    ServeOptions options{.tunnel = std::move(connection)};
    auto listen_text = value("--listen");
    if (!listen_text) return fail("--listen is required");
    auto listen = parse_host_port(*listen_text);
    if (!listen) {
      return fail(fmt::format("--listen must be HOST:PORT, not {}", *listen_text));
    }
    options.listen = *listen;
    if (auto file = value("--token-file")) {
      auto token = read_secret(*file, "token");
      if (!token) return std::unexpected(token.error());
      options.token = *token;
    }
    // Bounded so that the relay stays inside the usual limit of 1024 descriptors.
    struct Cap {
      std::string_view name;
      std::size_t low;
      std::size_t high;
      std::size_t* field;
    };
    for (const Cap cap : {Cap{"--max-connections", 1, 512, &options.max_connections},
                          Cap{"--max-waiting-joins", 0, 512, &options.max_waiting_joins}}) {
      auto text = value(cap.name);
      if (!text) continue;
      auto count = count_in(*text, cap.low, cap.high);
      if (!count) {
        return fail(fmt::format("{} must be a number from {} to {}, not {}", cap.name, cap.low,
                                cap.high, *text));
      }
      *cap.field = *count;
    }
    return options;
  }
  JoinOptions options{.tunnel = std::move(connection)};
  options.uuid = value("--uuid").value_or("");
  options.server_id = value("--server-id").value_or("");
  options.wait_for_turn = !values.contains("--no-wait");
  if (options.uuid.empty()) return fail("--uuid is required");
  if (options.server_id.empty()) return fail("--server-id is required");
  // Varnhold would answer a malformed one as it answers an account the key may not use.
  if (!normalize_uuid(options.uuid)) {
    return fail(
        fmt::format("--uuid must be an account UUID, got {}", text::json_string(options.uuid)));
  }
  return options;
}

}  // namespace varnhold::relay
