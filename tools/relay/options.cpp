#include "relay/options.hpp"

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <memory>
#include <vector>

#include "core/escape.hpp"
#include "core/uuid.hpp"

namespace varnhold::relay {
namespace {

constexpr const char* usage_lines =
    "Usage: varnhold-relay --server URL --uuid UUID --server-id HASH [options]\n"
    "  or:  varnhold-relay serve --listen 127.0.0.1:PORT --server URL [options]\n"
    "  or:  varnhold-relay --help | --version\n";

constexpr const char* forms_described =
    "The one-shot form makes one join: it opens Varnhold's tunnel for the account UUID\n"
    "and the server hash HASH, relays it to the session server and prints the outcome\n"
    "as a sentence. While Varnhold answers that another join of the key is open\n"
    "(HTTP 429), it tries again for up to 30 s (see --no-wait). Exit status: 0 when\n"
    "the session server accepted the join (the client may log in to the Minecraft\n"
    "server now), 1 when the join failed or the arguments are wrong, 2 when Varnhold\n"
    "refused the tunnel (the sentence names its HTTP status). Results and refusals\n"
    "go to standard output; the relay's own failures (Varnhold or the session server\n"
    "cannot be reached, at once and with the cause) go to standard error.\n"
    "\n"
    "`serve` answers the session server's join call (POST /session/minecraft/join)\n"
    "on a loopback address, so that any client whose session-server URL can be set\n"
    "joins through Varnhold. At start it checks the API key with Varnhold (GET\n"
    "/api/session), prints whose it is and how many accounts it may use, and exits\n"
    "with status 1 when Varnhold refuses the key or cannot be reached.\n";

// Where the help text starts an option's description, and how wide it is.
constexpr std::size_t description_column = 28;
constexpr std::size_t description_width = 54;

// The caps of `serve`, bounded so that the relay stays inside the usual limit
// of 1024 descriptors.
struct Cap {
  const char* name;
  std::size_t low;
  std::size_t high;
  std::size_t ServeOptions::*field;
};
constexpr Cap connection_cap{"--max-connections", 1, 512, &ServeOptions::max_connections};
constexpr Cap waiting_cap{"--max-waiting-joins", 0, 512, &ServeOptions::max_waiting_joins};

// Which form of the command takes an option. The help text lists them in
// three groups under these headings.
enum class Form { both, one_shot, serve };
constexpr const char* heading(Form form) {
  switch (form) {
    case Form::both:
      return "Options";
    case Form::one_shot:
      return "One-shot only";
    case Form::serve:
      break;
  }
  return "serve only";
}

// One option: its names as CLI11 takes them, its value's name in the help
// text (none for a switch) and its description, which the help text wraps
// (keeping a line break written in it).
struct Declared {
  const char* names;
  const char* value;
  Form form;
  std::string description;
};

std::vector<Declared> declarations() {
  const TunnelSettings tunnel;
  const ServeOptions serve;
  return {
      {"--server", "URL", Form::both,
       "Varnhold: https://HOST[:PORT] (default port 443; the certificate is checked against the "
       "system's trust store, or --ca-file), or http://HOST[:PORT] (default port 80) on "
       "loopback: 127.0.0.0/8, [::1], localhost. wss:// and ws:// are the same. IPv6 in "
       "brackets."},
      {"--ca-file", "FILE", Form::both,
       "trust the PEM certificates in FILE for an https:// server instead of the system's trust "
       "store"},
      {"--insecure-http", nullptr, Form::both,
       "allow http:// to another machine; the API key then crosses the network in clear text"},
      {"--api-key-file", "FILE", Form::both,
       "the API key is FILE's first line; without this option it comes from the "
       "VARNHOLD_API_KEY environment variable, never from the command line"},
      {"--session-server", "HOST:PORT", Form::both,
       fmt::format("the session server to relay to\n(default {})",
                   tunnel.session_server.authority())},
      {"-h,--help", nullptr, Form::both, "print this text and exit"},
      {"--version", nullptr, Form::both, "print the version and exit"},
      {"--uuid", "UUID", Form::one_shot, "the account: 32 hex digits, or 8-4-4-4-12"},
      {"--server-id", "HASH", Form::one_shot,
       "the server hash the Minecraft server gave the client, as one argument (it may start "
       "with '-')"},
      {"--no-wait", nullptr, Form::one_shot,
       "fail at once with exit status 2 when Varnhold answers that another join of the key is "
       "open (HTTP 429), instead of trying again for up to 30 s"},
      {"--listen", "HOST:PORT", Form::serve,
       "where to answer joins: a loopback address only (127.0.0.0/8, [::1], localhost); port 0 "
       "picks a free one, and the printed \"Serving joins on\" line shows it"},
      {"--token-file", "FILE", Form::serve,
       "every join's accessToken must equal FILE's first line; without it, any local process "
       "that reaches the port may join with the key's accounts"},
      {connection_cap.name, "N", Form::serve,
       fmt::format("local connections served at once, {} to {} (default {}); one more is "
                   "answered 503 and closed. Every answer but a successful join closes its "
                   "connection",
                   connection_cap.low, connection_cap.high, serve.max_connections)},
      {waiting_cap.name, "N", Form::serve,
       fmt::format("joins that may wait for the key's turn behind the running one, {} to {} "
                   "(default {}); one more is answered 503, and one that waits 30 s is answered "
                   "429",
                   waiting_cap.low, waiting_cap.high, serve.max_waiting_joins)},
  };
}

// `text` broken into lines of at most `width` characters between words; a
// line break in `text` is kept.
std::string wrapped(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t line = 0;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(" \n");
    const std::string_view word = text.substr(0, end);
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
    if (end == std::string_view::npos) break;
    if (text[end] == '\n') {
      out += '\n';
      line = 0;
    }
    text.remove_prefix(end + 1);
  }
  return out;
}

// The help text's layout: the usage lines, the forms, then the options of
// both forms and of each, every option as "  NAMES VALUE" and its description
// from column 28 (on a line of its own below a longer name).
class HelpLayout : public CLI::Formatter {
 public:
  HelpLayout() { column_width(description_column); }

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out = fmt::format("{}\n{}", usage_lines, app->get_description());
    for (const CLI::App* form : {app, static_cast<const CLI::App*>(app->get_subcommand("serve"))}) {
      for (const std::string& group : form->get_groups()) {
        if (group.empty()) continue;  // hidden
        out += make_group(group, false, form->get_options([&group](const CLI::Option* option) {
          return option->get_group() == group;
        }));
      }
    }
    return out;
  }
  std::string make_option_name(const CLI::Option* option, bool) const override {
    std::string names = option->get_name(false, true);
    for (std::size_t at = names.find(','); at != std::string::npos; at = names.find(',', at + 2)) {
      names.insert(at + 1, " ");
    }
    return names;
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    const std::string& value = option->get_option_text();
    return value.empty() ? value : " " + value;
  }
};

// The command line as CLI11 reads it: the one-shot form at the top and `serve`
// as its subcommand. Every option keeps each value it was given, so that a
// repeat can be refused by name. Anything unknown is collected, not thrown,
// and reported as the first unknown argument.
class CommandLine {
 public:
  CommandLine() {
    app_.description(forms_described);
    app_.formatter(std::make_shared<HelpLayout>());
    app_.allow_extras();
    // A second "serve" is an argument, not the subcommand again.
    app_.require_subcommand(0, 1);
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app_.set_help_flag();
    const std::vector<Declared> declared = declarations();
    for (const Declared& option : declared) {
      if (option.form != Form::serve) add(app_, option, heading(option.form));
    }
    // Never read, only refused with a reason (its value, if any, goes with it).
    app_.add_option("--api-key")->expected(0, 1)->group("");
    serve_ = app_.add_subcommand("serve");
    // Options of both forms are listed once, under the one-shot form.
    for (const Declared& option : declared) {
      if (option.form != Form::one_shot) {
        add(*serve_, option, option.form == Form::serve ? heading(option.form) : "");
      }
    }
    serve_->add_option("--api-key")->expected(0, 1)->group("");
  }

  CLI::App& app() { return app_; }
  bool serving() const { return serve_->parsed(); }
  // The form that was used.
  const CLI::App& form() const { return serving() ? *serve_ : app_; }

  bool given(const char* name) const { return form().get_option(name)->count() > 0; }
  std::optional<std::string> value(const char* name) const {
    const auto& results = form().get_option(name)->results();
    if (results.empty()) return std::nullopt;
    return results.front();
  }

  // The first option of either form that CLI11 would misread, as an error:
  // "--name=" (CLI11 would take the next argument as its value) or a switch
  // with a value ("--no-wait=false" would turn it off).
  Result<void> check_assignments(int argc, const char* const* argv) const {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (!arg.starts_with("--") || arg == "--api-key" || arg.starts_with("--api-key=")) continue;
      const auto equals = arg.find('=');
      const std::string name(arg.substr(0, equals));
      const CLI::Option* option = app_.get_option_no_throw(name);
      if (option == nullptr) option = serve_->get_option_no_throw(name);
      if (option == nullptr) continue;
      const bool takes_value = option->get_items_expected_max() > 0;
      if (equals == std::string_view::npos) {
        if (takes_value) ++i;  // its value, whatever it looks like
      } else if (!takes_value) {
        return fail(fmt::format("unknown argument {}", arg));
      } else if (equals + 1 == arg.size()) {
        return fail(fmt::format("{} needs a value", name));
      }
    }
    return {};
  }

  // After parsing: the errors of the command line as a whole, in the order of
  // the checks that stop at the first.
  Result<void> check_use() const {
    const CLI::App& used = form();
    if (used.get_option("--api-key")->count() > 0) {
      return fail("the API key is not taken from the command line");
    }
    if (serving()) {
      // `serve` comes first: an option before it belongs to the one-shot form.
      for (const CLI::Option* option : app_.get_options()) {
        if (option->count() > 0) return fail("unknown argument serve");
      }
    }
    for (const CLI::App* each : {&app_, static_cast<const CLI::App*>(serve_)}) {
      const std::vector<std::string> unknown = each->remaining();
      if (!unknown.empty()) return fail(fmt::format("unknown argument {}", unknown.front()));
    }
    for (const CLI::Option* option : used.get_options()) {
      // A switch given twice is still one switch.
      if (option->count() > 1 && option->get_items_expected_max() > 0) {
        return fail(fmt::format("{} given twice", option->get_name()));
      }
    }
    return {};
  }

 private:
  static void add(CLI::App& app, const Declared& option, const char* group) {
    CLI::Option* added = nullptr;
    const std::string description = wrapped(option.description, description_width);
    if (std::string_view(option.names).ends_with("--help")) {
      added = app.set_help_flag(option.names, description);
    } else if (option.value == nullptr) {
      added = app.add_flag(option.names)->description(description);
    } else {
      added = app.add_option(option.names)->description(description)->option_text(option.value);
    }
    added->group(group);
  }

  CLI::App app_{"", "varnhold-relay"};
  CLI::App* serve_ = nullptr;
};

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

Result<TunnelSettings> tunnel_settings(const CommandLine& line, const char* api_key_env) {
  TunnelSettings connection;
  auto server_text = line.value("--server");
  if (!server_text) return fail("--server is required");
  auto server = parse_server_url(*server_text);
  if (!server) {
    return fail(fmt::format("--server must be https://HOST[:PORT] or http://HOST[:PORT], not {}",
                            *server_text));
  }
  connection.server = server->endpoint;
  connection.tls = server->tls;
  if (!connection.tls && !line.given("--insecure-http") &&
      !loopback_address(connection.server.host)) {
    return fail(fmt::format(
        "--server {} is plain HTTP to another machine: the API key would cross the network in "
        "clear text; use https:// (or --insecure-http if the network is trusted)",
        *server_text));
  }
  connection.ca_file = line.value("--ca-file");
  if (auto text = line.value("--session-server")) {
    auto session = parse_host_port(*text);
    if (!session) {
      return fail(fmt::format("--session-server must be HOST:PORT, not {}", *text));
    }
    connection.session_server = *session;
  }
  if (auto file = line.value("--api-key-file")) {
    auto key = read_secret(*file, "API key");
    if (!key) return std::unexpected(key.error());
    connection.api_key = *key;
  } else if (const char* key = api_key_env) {
    connection.api_key = key;
  }
  if (connection.api_key.empty()) {
    return fail("no API key (--api-key-file or VARNHOLD_API_KEY)");
  }
  return connection;
}

Result<ServeOptions> serve_options(const CommandLine& line, TunnelSettings connection) {
  ServeOptions options{.tunnel = std::move(connection)};
  auto listen_text = line.value("--listen");
  if (!listen_text) return fail("--listen is required");
  auto listen = parse_host_port(*listen_text);
  if (!listen) {
    return fail(fmt::format("--listen must be HOST:PORT, not {}", *listen_text));
  }
  options.listen = *listen;
  if (auto file = line.value("--token-file")) {
    auto token = read_secret(*file, "token");
    if (!token) return std::unexpected(token.error());
    options.token = *token;
  }
  for (const Cap& cap : {connection_cap, waiting_cap}) {
    auto text = line.value(cap.name);
    if (!text) continue;
    auto count = count_in(*text, cap.low, cap.high);
    if (!count) {
      return fail(fmt::format("{} must be a number from {} to {}, not {}", cap.name, cap.low,
                              cap.high, *text));
    }
    options.*cap.field = *count;
  }
  return options;
}

Result<JoinOptions> join_options(const CommandLine& line, TunnelSettings connection) {
  JoinOptions options{.tunnel = std::move(connection)};
  options.uuid = line.value("--uuid").value_or("");
  options.server_id = line.value("--server-id").value_or("");
  options.wait_for_turn = !line.given("--no-wait");
  if (options.uuid.empty()) return fail("--uuid is required");
  if (options.server_id.empty()) return fail("--server-id is required");
  // Varnhold would answer a malformed one as it answers an account the key may not use.
  if (!normalize_uuid(options.uuid)) {
    return fail(
        fmt::format("--uuid must be an account UUID, got {}", escape::json_string(options.uuid)));
  }
  return options;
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

std::string usage_text() {
  return usage_lines;
}

std::string help_text() {
  CommandLine line;
  return line.app().help();
}

Result<Options> parse_options(int argc, const char* const* argv, const char* api_key_env) {
  CommandLine line;
  if (auto checked = line.check_assignments(argc, argv); !checked) {
    return std::unexpected(checked.error());
  }
  try {
    line.app().parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return HelpRequest{};
  } catch (const CLI::ArgumentMismatch&) {
    // The one mismatch left: the last argument is an option without its value.
    return fail(fmt::format("{} needs a value", argv[argc - 1]));
  } catch (const CLI::ParseError& error) {
    return fail(error.what());
  }
  if (line.given("--version")) return VersionRequest{};
  if (auto checked = line.check_use(); !checked) return std::unexpected(checked.error());

  auto connection = tunnel_settings(line, api_key_env);
  if (!connection) return std::unexpected(connection.error());
  if (line.serving()) {
    auto options = serve_options(line, std::move(*connection));
    if (!options) return std::unexpected(options.error());
    return *options;
  }
  auto options = join_options(line, std::move(*connection));
  if (!options) return std::unexpected(options.error());
  return *options;
}

}  // namespace varnhold::relay
