// varnhold-relay's command line: addresses (IPv6 in brackets), unknown or
// repeated flags refused, the key never from the command line.

#include "relay/options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace varnhold::relay {
namespace {

// Feeds command lines and server URLs to the relay's option parser and checks either the options
// that come out or the exact refusal message. Most tests go through the parse helper, which builds
// an argv and passes the API key of the environment as a plain argument, so no test depends on the
// real environment. A successful parse yields a variant whose alternative tells which form was
// asked for: a one-shot join, serve or help. The last test compares the help text with the options
// and with the defaults of the settings structs.
struct AddressCase {
  std::string text;
  // Host and port as text, the host without its brackets; nullopt marks a URL that must be
  // refused.
  std::optional<std::pair<std::string, std::string>> expected;
};

// The scheme picks the default port, 80 for http and 443 for https or wss, and a bare HOST:PORT
// counts as plain. An IPv6 address needs brackets, since in ::1:8080 nothing tells the port from
// the address. A lone slash after the host is accepted, but a path such as /api is not, nor is a
// port above 65535.
TEST(RelayOptions, ServerUrls) {
  const std::vector<AddressCase> cases = {
      {"http://127.0.0.1:8080", {{"127.0.0.1", "8080"}}},
      {"http://host.example/", {{"host.example", "80"}}},
      {"ws://host:1", {{"host", "1"}}},
      {"127.0.0.1:9", {{"127.0.0.1", "9"}}},
      {"http://[::1]:8080", {{"::1", "8080"}}},
      {"http://[::1]", {{"::1", "80"}}},
      {"http://::1:8080", std::nullopt},
      {"https://host:8443", {{"host", "8443"}}},
      {"https://[::1]", {{"::1", "443"}}},
      {"wss://vault.example/", {{"vault.example", "443"}}},
      {"ftp://host:21", std::nullopt},
      {"http://host:99999", std::nullopt},
      {"http://host:", std::nullopt},
      {"http://host/api", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const AddressCase& c : cases) {
    auto parsed = parse_server_url(c.text);
    // Stops the test on a mismatch, so inside the if below both optionals are known to hold a
    // value and c.expected can be dereferenced.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->endpoint.host, c.expected->first) << c.text;
      EXPECT_EQ(parsed->endpoint.port, c.expected->second) << c.text;
      EXPECT_EQ(parsed->tls, c.text.starts_with("https") || c.text.starts_with("wss")) << c.text;
    }
  }
}

// Calls parse_options as main would, with the program name in front. env_key stands for the key
// found in the environment, and nullptr means there is none. The pointers in argv point into args,
// which lives until the call has returned.
Result<Options> parse(std::vector<std::string> args, const char* env_key = "env-key") {
  std::vector<const char*> argv{"varnhold-relay"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data(), env_key);
}

TEST(RelayOptions, OneShotAndServe) {
  test::TempDir dir;
  const std::string key_file = (dir.path() / "key").string();
  // Only the first line is the key, and its trailing space and carriage return are dropped, so
  // "file-key" is expected below. The unnamed stream is destroyed at the end of the statement,
  // which writes the file out before parse reads it.
  std::ofstream(key_file) << "file-key \r\nsecond line\n";
  const std::string token_file = (dir.path() / "token").string();
  std::ofstream(token_file) << "local-secret\n";
  // 32 hex digits without dashes, in mixed case: both cases must be accepted.
  const std::string uuid = "0123456789ABCDEF0123456789abcdef";

  // The server id starts with a dash and must still be read as a value. The helper also passes
  // "env-key" here, so the check on the key shows that the file wins over the environment.
  auto join = parse({"--server", "http://[::1]:8080", "--uuid", uuid, "--server-id", "-3a",
                     "--session-server", "127.0.0.1:25", "--api-key-file", key_file});
  ASSERT_TRUE(join) << join.error().message;
  // std::get throws when the variant holds another alternative, so this also checks that the
  // one-shot form was chosen.
  const auto& j = std::get<JoinOptions>(*join);
  EXPECT_EQ(j.tunnel.server.host, "::1");
  EXPECT_EQ(j.tunnel.api_key, "file-key");
  EXPECT_EQ(j.tunnel.session_server.authority(), "127.0.0.1:25");
  EXPECT_EQ(j.server_id, "-3a");

  // Without --api-key-file the key comes from the environment, and without --session-server the
  // default address is used.
  auto from_env = parse({"--server", "http://localhost", "--uuid", uuid, "--server-id", "s"});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(std::get<JoinOptions>(*from_env).tunnel.api_key, "env-key");
  EXPECT_EQ(std::get<JoinOptions>(*from_env).tunnel.session_server.authority(),
            "sessionserver.mojang.com:443");

  auto serve = parse({"serve", "--listen", "127.0.0.1:0", "--server", "http://localhost:1",
                      "--token-file", token_file});
  ASSERT_TRUE(serve) << serve.error().message;
  const auto& s = std::get<ServeOptions>(*serve);
  EXPECT_EQ(s.listen.authority(), "127.0.0.1:0");
  // The line break at the end of the token file is not part of the token.
  EXPECT_EQ(s.token, "local-secret");
  // Room for a farm of bots started at once, and the queue can fill.
  EXPECT_GE(s.max_waiting_joins, 128u);
  // Waiting joins hold connections too, so the limit leaves at least 16 beyond a full queue: with
  // 128 waiting, 144 or more.
  EXPECT_GE(s.max_connections, s.max_waiting_joins + 16);
  // 512 is the highest value allowed for connections. 0 is the lowest for waiting joins, though it
  // is refused for connections, as the table of refusals shows.
  auto capped = parse({"serve", "--listen", "127.0.0.1:0", "--server", "http://localhost:1",
                       "--max-connections", "512", "--max-waiting-joins", "0"});
  ASSERT_TRUE(capped) << capped.error().message;
  EXPECT_EQ(std::get<ServeOptions>(*capped).max_connections, 512u);
  EXPECT_EQ(std::get<ServeOptions>(*capped).max_waiting_joins, 0u);
  // from_env was parsed without --no-wait, so waiting is the default.
  EXPECT_TRUE(std::get<JoinOptions>(*from_env).wait_for_turn);
  auto no_wait =
      parse({"--server", "http://localhost", "--uuid", uuid, "--server-id", "s", "--no-wait"});
  ASSERT_TRUE(no_wait) << no_wait.error().message;
  EXPECT_FALSE(std::get<JoinOptions>(*no_wait).wait_for_turn);
  // --no-wait belongs to the one-shot form, and serve refuses it.
  EXPECT_FALSE(
      parse({"serve", "--listen", "127.0.0.1:0", "--server", "http://localhost:1", "--no-wait"}));
  // --insecure-http is a switch: were it to take a value, it would swallow --uuid and the parse
  // would fail.
  auto insecure = parse(
      {"--server", "http://192.0.2.1", "--insecure-http", "--uuid", uuid, "--server-id", "s"});
  ASSERT_TRUE(insecure) << insecure.error().message;
  // The test writes no /ca.pem, so parsing has to succeed with the path alone. The port follows
  // from the https scheme.
  auto tls = parse({"--server", "https://vault.example", "--ca-file", "/ca.pem", "--uuid", uuid,
                    "--server-id", "s"});
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_TRUE(std::get<JoinOptions>(*tls).tunnel.tls);
  EXPECT_EQ(std::get<JoinOptions>(*tls).tunnel.ca_file, "/ca.pem");
  EXPECT_EQ(std::get<JoinOptions>(*tls).tunnel.server.port, "443");
  // With no --token-file the token is nullopt, which stays distinct from an empty string.
  auto open = parse({"serve", "--listen", "[::1]:0", "--server", "http://localhost:1"});
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<ServeOptions>(*open).token, std::nullopt);
}

// Each row expects one exact message, so the order of the checks matters. Many rows use "u", which
// is no UUID, yet expect another complaint: unknown, repeated or incomplete options, a missing
// --server and a missing key are all reported before the form of the UUID. Moving the UUID check
// forward would break those rows.
TEST(RelayOptions, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* env_key;
    std::string message;
  };
  // The limits are probed just outside their ranges, with 0 and 513 for connections and -1 for
  // waiting joins. The twenty nines exceed what 64 bits can hold and must be refused, not wrapped
  // into range. The last UUID has 31 digits, one short. The message for --api-key leaves out the
  // value given, so a key typed there is not echoed.
  const std::vector<Case> cases = {
      {{"--server", "http://localhost", "--uuid", "u", "--server-id", "s", "--verbose", "1"},
       "k",
       "unknown argument --verbose"},
      {{"--server", "http://localhost", "--uuid", "u", "--server-id", "s", "--listen",
        "127.0.0.1:1"},
       "k",
       "unknown argument --listen"},
      {{"serve", "--server", "http://localhost", "--uuid", "u"}, "k", "unknown argument --uuid"},
      {{"--server", "http://localhost", "--uuid", "u", "--server-id", "s", "--api-key", "x"},
       "k",
       "the API key is not taken from the command line"},
      {{"--server", "http://localhost", "--uuid", "u", "--uuid", "v", "--server-id", "s"},
       "k",
       "--uuid given twice"},
      {{"--server", "http://localhost", "--uuid", "u", "--server-id"},
       "k",
       "--server-id needs a value"},
      {{"--server", "http://localhost", "--uuid", "u", "--server-id", "s"},
       nullptr,
       "no API key (--api-key-file or VARNHOLD_API_KEY)"},
      {{"--uuid", "u", "--server-id", "s"}, "k", "--server is required"},
      {{"--server", "http://localhost", "--server-id", "s"}, "k", "--uuid is required"},
      {{"serve", "--server", "http://localhost"}, "k", "--listen is required"},
      {{"serve", "--server", "http://localhost", "--listen", "127.0.0.1"},
       "k",
       "--listen must be HOST:PORT, not 127.0.0.1"},
      {{"serve", "--server", "http://localhost", "--listen", "127.0.0.1:1", "--token-file",
        "/nonexistent"},
       "k",
       "cannot read the token file /nonexistent"},
      {{"serve", "--server", "http://localhost", "--listen", "127.0.0.1:1", "--max-connections",
        "0"},
       "k",
       "--max-connections must be a number from 1 to 512, not 0"},
      {{"serve", "--server", "http://localhost", "--listen", "127.0.0.1:1", "--max-connections",
        "513"},
       "k",
       "--max-connections must be a number from 1 to 512, not 513"},
      {{"serve", "--server", "http://localhost", "--listen", "127.0.0.1:1", "--max-waiting-joins",
        "-1"},
       "k",
       "--max-waiting-joins must be a number from 0 to 512, not -1"},
      {{"serve", "--server", "http://localhost", "--listen", "127.0.0.1:1", "--max-waiting-joins",
        "99999999999999999999"},
       "k",
       "--max-waiting-joins must be a number from 0 to 512, not 99999999999999999999"},
      {{"--server", "http://localhost", "--uuid", "u", "--server-id", "s", "--max-connections",
        "4"},
       "k",
       "unknown argument --max-connections"},
      // Varnhold would answer 404, as for an account the key may not use.
      {{"--server", "http://localhost", "--uuid", "Steve", "--server-id", "s"},
       "k",
       R"(--uuid must be an account UUID, got "Steve")"},
      {{"--server", "http://localhost", "--uuid", "0123456789abcdef0123456789abcde", "--server-id",
        "s"},
       "k",
       R"(--uuid must be an account UUID, got "0123456789abcdef0123456789abcde")"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args, c.env_key);
    // Stops the test here if the line was accepted, because error() below is meaningful only on a
    // refusal.
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

// --help and -h ask for the usage text wherever an option may stand, before
// anything else is checked (no key, no server needed).
TEST(RelayOptions, Help) {
  // The serve row with -h has no --server, and the last row goes on to a --uuid that is no UUID;
  // help has to win over both. The vector type is spelled out because nested braces alone do not
  // tell the loop what to build.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"},
           {"-h"},
           {"serve", "--help"},
           {"serve", "--listen", "127.0.0.1:0", "-h"},
           {"--server", "http://localhost", "--help", "--uuid", "u"},
       }) {
    auto parsed = parse(args, nullptr);
    ASSERT_TRUE(parsed) << args.back() << ": " << parsed.error().message;
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parsed)) << args.back();
  }
  // A value is a value, even when it reads like a flag.
  auto server_id = parse({"--server", "http://localhost", "--uuid",
                          "0123456789abcdef0123456789abcdef", "--server-id", "-h"});
  ASSERT_TRUE(server_id) << server_id.error().message;
  EXPECT_EQ(std::get<JoinOptions>(*server_id).server_id, "-h");
}

// "--name=value" is the same as "--name value"; a switch takes no value, and
// "--name=" is a missing value, not a cue to take the next argument.
TEST(RelayOptions, NameEqualsValue) {
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  // The name ends at the first equals sign, so --server-id=-3a=b gives the value "-3a=b" with the
  // second sign kept.
  auto join = parse({"--server=http://[::1]:8080", "--uuid=" + uuid, "--server-id=-3a=b",
                     "--session-server=127.0.0.1:25", "--no-wait"});
  ASSERT_TRUE(join) << join.error().message;
  const auto& j = std::get<JoinOptions>(*join);
  EXPECT_EQ(j.tunnel.server.host, "::1");
  EXPECT_EQ(j.server_id, "-3a=b");
  EXPECT_EQ(j.tunnel.session_server.authority(), "127.0.0.1:25");
  EXPECT_FALSE(j.wait_for_turn);

  auto serve = parse({"serve", "--listen=127.0.0.1:0", "--server=http://localhost:1",
                      "--max-connections=7", "--max-waiting-joins=3"});
  ASSERT_TRUE(serve) << serve.error().message;
  EXPECT_EQ(std::get<ServeOptions>(*serve).max_connections, 7u);
  EXPECT_EQ(std::get<ServeOptions>(*serve).max_waiting_joins, 3u);

  // A switch with a value is reported with its whole text, while --api-key=x gets the message that
  // does not repeat the value. The s after --server-id= must not be taken as its value. --uuid is
  // refused the second time even though both values are equal.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--server=http://localhost", "--uuid=" + uuid, "--server-id=s", "--no-wait=false"},
       "unknown argument --no-wait=false"},
      {{"--server=http://localhost", "--uuid=" + uuid, "--server-id=", "s"},
       "--server-id needs a value"},
      {{"--server=http://localhost", "--uuid=" + uuid, "--uuid=" + uuid, "--server-id=s"},
       "--uuid given twice"},
      {{"--server=http://localhost", "--uuid=" + uuid, "--server-id=s", "--api-key=x"},
       "the API key is not taken from the command line"},
  };
  for (const auto& [args, message] : refused) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().message, message);
  }
}

// `serve` is the first argument or not the subcommand at all.
TEST(RelayOptions, ServeComesFirst) {
  // In the first row serve stands where an option name is expected. In the second, the first serve
  // selects the subcommand and the second one is left over, so both rows end in the same message.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--server", "http://localhost:1", "serve", "--listen", "127.0.0.1:0"},
           {"serve", "serve", "--server", "http://localhost:1", "--listen", "127.0.0.1:0"},
       }) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "unknown argument serve");
  }
}

// The help text is the usage lines, then every option once, each under the
// heading of the form that takes it.
TEST(RelayOptions, HelpListsEveryOptionOnce) {
  const std::string help = help_text();
  ASSERT_TRUE(help.starts_with(usage_text() + "\n")) << help;
  EXPECT_TRUE(usage_text().starts_with("Usage: varnhold-relay "));
  EXPECT_NE(usage_text().find("\n  or:  varnhold-relay serve "), std::string::npos);
  // The text after each name is part of the match, so the row for --server cannot be satisfied by
  // --server-id. The row for --session-server ends in a line break because its description starts
  // on the next line. A new option needs a row here, as the loop below looks only for these.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"Options:", "  --server URL "},
      {"Options:", "  --ca-file FILE "},
      {"Options:", "  --insecure-http "},
      {"Options:", "  --api-key-file FILE "},
      {"Options:", "  --session-server HOST:PORT\n"},
      {"Options:", "  -h, --help "},
      {"Options:", "  --version "},
      {"One-shot only:", "  --uuid UUID "},
      {"One-shot only:", "  --server-id HASH "},
      {"One-shot only:", "  --no-wait "},
      {"serve only:", "  --listen HOST:PORT "},
      {"serve only:", "  --token-file FILE "},
      {"serve only:", "  --max-connections N "},
      {"serve only:", "  --max-waiting-joins N "},
  };
  const std::vector<std::string> headings = {"Options:", "One-shot only:", "serve only:"};
  for (const auto& [heading, line] : options) {
    // The leading line break ties the match to the start of a line, so an option named inside a
    // description does not count.
    const auto at = help.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << line;
    // Searching on from at + 1 finds a second listing, if there is one.
    EXPECT_EQ(help.find("\n" + line, at + 1), std::string::npos) << line;
    // The nearest heading above it.
    std::string above;
    std::size_t nearest = 0;
    for (const std::string& h : headings) {
      // rfind gives the last place of this heading at or before the option. Of the headings found,
      // the one furthest down is the one the option stands under; if none is found, above stays
      // empty and the comparison fails.
      const auto found = help.rfind("\n" + h + "\n", at);
      if (found != std::string::npos && found >= nearest) {
        nearest = found;
        above = h;
      }
    }
    EXPECT_EQ(above, heading) << line;
  }
  // The defaults it names are the ones parse_options uses.
  std::string flat;  // the words, one space between them
  // The help text wraps its lines, so a default could be split by a line break and indentation.
  // Each run of blanks becomes one space, and leading blanks are dropped.
  for (char c : help) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) flat += c;
    if (blank && !flat.empty() && flat.back() != ' ') flat += ' ';
  }
  // The expected values are read from default-constructed settings, so changing a default without
  // changing the help text fails here.
  for (const std::string& named :
       {TunnelSettings{}.session_server.authority(), std::to_string(ServeOptions{}.max_connections),
        std::to_string(ServeOptions{}.max_waiting_joins)}) {
    EXPECT_NE(flat.find("(default " + named + ")"), std::string::npos) << named;
  }
  // The space at the end keeps --api-key-file, which is offered, from matching.
  EXPECT_EQ(help.find("--api-key "), std::string::npos) << "a refused option is not offered";
}

}  // namespace
}  // namespace varnhold::relay
