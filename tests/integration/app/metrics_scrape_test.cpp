// The real server (the test launcher, every outside service on loopback)
// with both ways to /metrics on: a run of sign-ins, a failed renewal, a join
// through the real relay and refused clients, then a scrape of each way that
// shows every one of them and that promtool accepts. The token opens
// /metrics alone, and only the token does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_services.hpp"
#include "fakes/fake_session_server.hpp"
#include "integration/app/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seeds a temporary directory with configuration, users and cached accounts, scripts the answers
// of the outside services, and runs the server and the relay as child processes against them.
// Requests then cause a known number of events, and the final scrape is compared with a table of
// exact counts. Counters only grow and queued answers are handed out in order, so the steps depend
// on each other: an added, moved or repeated request changes the expected numbers or gives an
// answer to the wrong caller. samples() turns a scrape into a map that the checks look up by
// series name.
const std::string scrape_held = "0123456789abcdef0123456789abcdef";
const std::string scrape_stale = "fedcba9876543210fedcba9876543210";
const std::string scrape_added = "aaaabbbbccccddddeeeeffff00001111";
const std::string scrape_bot_key = "BotKey" + std::string(34, 'q');
const std::string scrape_token = "MetricsToken-0123456789abcdef";

// The relay lies in the same directory as the server binary, and the launcher in the tests
// directory below it.
fs::path next_to_server(const std::string& name) {
  return fs::path(VARNHOLD_SERVER_BINARY).parent_path() / name;
}

// All three tokens get the same expiry, so an account is either wholly usable or wholly due for
// renewal. The name is worked into the cache key and the tokens, which keeps those of two accounts
// apart.
CachedAccount scrape_account(const std::string& uuid, const std::string& name,
                             std::uint64_t expires_at) {
  CachedAccount a = account_record(uuid, name);
  a.cache_key = "CacheKey" + name + "0123456789abcdefghij";
  a.msa = {expires_at, {"bearer", 3600, "scope", "msa-" + name, "refresh-" + name, "user"}};
  a.xbl = {expires_at, {"xbl-" + name, "uhs-held"}};
  a.mca = {expires_at, {"mc", {}, "mca-" + name, "Bearer", 86400}};
  return a;
}

// Searches from the end because a URL has an earlier colon after its scheme. The line must have
// digits right after its last colon, as std::stoi throws otherwise.
std::uint16_t port_of(const std::string& line) {
  const std::size_t colon = line.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

// Maps each sample to its value, with the labels kept as part of the key exactly as written: the
// line varnhold_joins_total{result="ok"} 1 is stored as 1 under everything before the space.
// Lookups must therefore spell the labels in the order the server writes them.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line break is still read; at then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label value stays in the key.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(MetricsScrape, RealServerCountsARunAndPromtoolAcceptsTheScrape) {
  FakeServices services;
  FakeSessionServer session{services.ca};
  TempDir dir;

  // Steve's tokens expire far in the future and serve the join without a renewal. Stale's have
  // long expired, so asking for its certificates has to go to Microsoft first.
  const std::string cache =
      "[" + record_text(scrape_account(scrape_held, "Steve", 4102444800)).value() + "," +
      record_text(scrape_account(scrape_stale, "Stale", 100)).value() + "]";
  // Port 0 lets the system pick free ports, which is why both are read from the server's output
  // later. Each temporary stream closes at the end of its statement, so the files are complete
  // before the server starts.
  std::ofstream(dir / "config.toml") << "host = \"127.0.0.1\"\nport = 0\n"
                                        "metrics_listen = \"127.0.0.1:0\"\n"
                                        "metrics_token_file = \"metrics.token\"\n";
  // The line break in the file is not part of the token: requests below send the token without it
  // and are accepted.
  std::ofstream(dir / "metrics.token") << scrape_token << "\n";
  // The bot is no administrator and is given only the held account, the one the relay joins with.
  std::ofstream(dir / "users.toml") << users_toml(
      {{"admin", admin_key, {}, true}, {"bot", scrape_bot_key, {scrape_held}, false}});
  std::ofstream(dir / "accounts_cache.json") << cache;

  // A sign-in that succeeds, one Xbox Live refuses, a renewal Microsoft refuses.
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_answer(60, 0, "UCODE7Q2", "device-1")));
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_answer(60, 0, "UCODE9X4", "device-2")));
  services.server.enqueue("POST", "/oauth20_token.srf",
                          json_response(200, ms_token_json("ms-access-1", "ms-refresh-1")));
  services.server.enqueue("POST", "/oauth20_token.srf",
                          json_response(200, ms_token_json("ms-access-2", "ms-refresh-2")));
  // Third in the queue for this path. Each of the two sign-ins takes one answer before it, so the
  // renewal must be asked for only after both have finished.
  services.server.enqueue("POST", "/oauth20_token.srf",
                          json_response(400, R"({"error":"invalid_grant"})"));
  // Set with on() rather than queued, as both sign-ins get this far and can share one answer.
  services.server.on("POST", "/user/authenticate", [](const RecordedRequest&) {
    return json_response(200, xbox_json("xbl-token", "uhs-1"));
  });
  services.server.enqueue("POST", "/xsts/authorize",
                          json_response(200, xbox_json("xsts-token", "uhs-1")));
  // Refuses the second sign-in at this step. It never reaches Minecraft, so one login answer and
  // one profile are enough below.
  services.server.enqueue("POST", "/xsts/authorize", json_response(401, xerr_answer(2148916238)));
  services.server.enqueue("POST", "/authentication/login_with_xbox",
                          json_response(200, login_json("mc-token")));
  services.server.enqueue("GET", "/minecraft/profile",
                          json_response(200, profile_json(scrape_added, "Alex")));

  Process server(next_to_server("tests/varnhold-test-launcher"),
                 {"--services-base", services.server.base_url(), "--https-ca",
                  services.ca.certificate_file().string(), "--session-server-host",
                  "sessionserver.test", "--session-roots", services.ca.certificate_file().string()},
                 dir.path());
  auto listen = server.wait_for_stdout_line("Listening on", 20s);
  ASSERT_TRUE(listen) << server.err();
  auto metrics_line = server.wait_for_stdout_line("Metrics on http://127.0.0.1:", 5s);
  ASSERT_TRUE(metrics_line) << server.out() << server.err();
  ASSERT_TRUE(metrics_line->ends_with("/metrics")) << *metrics_line;
  const std::uint16_t port = port_of(*listen);
  // The path is cut off first, so that the text ends with the port as in the other line.
  const std::uint16_t metrics_port =
      port_of(metrics_line->substr(0, metrics_line->size() - std::string("/metrics").size()));
  // Loopback: no warning.
  EXPECT_EQ(server.err(), "");

  H1Client client(port);
  // The lambda returns a value, which rules out gtest's ASSERT macros. A missing answer is
  // recorded as a failure and an empty response is returned, so callers have something to compare.
  auto call = [&](const std::string& method, const std::string& target, std::string body = {},
                  const std::string& key = admin_key) {
    auto response = client.request(request(method, target, {bearer(key)}, std::move(body)));
    EXPECT_TRUE(response) << target;
    return response ? *response : ClientResponse{};
  };
  // Opens a new connection for each scrape. These requests do not show up in the /metrics rows of
  // varnhold_http_requests_total, so eventually() may scrape as often as it likes without
  // upsetting the counts.
  auto scrape_listener = [&] {
    H1Client scraper(metrics_port);
    auto answer = scraper.request(get("/metrics"));
    EXPECT_TRUE(answer);
    if (!answer) return std::string();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return answer->body;
  };

  // Before anything happened: every series there, at 0.
  const auto start = samples(scrape_listener());
  // at() throws for an unknown name, so this also checks that the series exists before its first
  // event.
  EXPECT_EQ(start.at(R"(varnhold_joins_total{result="ok"})"), 0);
  EXPECT_EQ(start.at(R"(varnhold_refusals_total{cause="origin"})"), 0);

  // The metrics listener serves /metrics and nothing else.
  {
    H1Client other(metrics_port);
    // The administrator's key would open this path on the main listener, so the 404 is down to the
    // listener and not to the credentials.
    auto answer = other.request(request("GET", "/api/session", {bearer(admin_key)}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404u);
  }
  // On the main listener: the token, and only the token, opens /metrics.
  struct TokenCase {
    const char* what;
    Headers headers;
    unsigned status;
  };
  // These rows also feed the final table: five answers of 401 and two of 200 become the 4xx and
  // 2xx counts of the /metrics route. A new row here needs a new number there.
  const std::vector<TokenCase> token_cases = {
      {"no Authorization", {}, 401},
      {"a wrong token", {bearer("MetricsToken-0123456789abcdeX")}, 401},
      {"a prefix of the token", {bearer(scrape_token.substr(0, 20))}, 401},
      {"an administrator's API key", {bearer(admin_key)}, 401},
      {"another scheme", {{"Authorization", "Basic " + scrape_token}}, 401},
      {"the token", {bearer(scrape_token)}, 200},
      {"the token, scheme in lower case", {{"Authorization", "bearer " + scrape_token}}, 200},
  };
  for (const TokenCase& c : token_cases) {
    auto answer = client.request(request("GET", "/metrics", c.headers));
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what;
    // A refusal must not leak any metric in its body either.
    if (c.status == 401) {
      EXPECT_EQ(answer->body.find("varnhold_"), std::string::npos) << c.what;
    } else {
      EXPECT_NE(answer->body.find("varnhold_joins_total"), std::string::npos) << c.what;
    }
  }
  // The token grants nothing else.
  EXPECT_EQ(call("GET", "/api/session", {}, scrape_token).status, 401u);
  EXPECT_EQ(call("GET", "/api/get_accounts", {}, scrape_token).status, 401u);

  // Sign-ins: one added, one failed.
  auto sign_in_states = [&] {
    std::vector<std::string> states;
    for (const auto& e : nlohmann::json::parse(call("GET", "/api/sign_ins").body)) {
      states.push_back(e.at("state"));
    }
    return states;
  };
  EXPECT_EQ(call("POST", "/api/add_account", "{}").status, 200u);
  // Waiting for the first sign-in to end before starting the second keeps each queued answer with
  // the sign-in it was written for.
  ASSERT_TRUE(eventually([&] { return sign_in_states() == std::vector<std::string>{"added"}; }));
  EXPECT_EQ(call("POST", "/api/add_account", "{}").status, 200u);
  // The first sign-in stays "added", so a "failed" at index 0 can only be the second one; the list
  // has the newest first.
  ASSERT_TRUE(eventually([&] { return sign_in_states().at(0) == "failed"; }));
  // A renewal Microsoft refuses.
  EXPECT_EQ(call("POST", "/api/certificates?uuid=" + scrape_stale).status, 500u);

  // Refusals: a cookie-authenticated change from a foreign Origin, and a
  // header block over the limit.
  auto login =
      client.request(ClientRequest("POST", "/api/login", R"({"api_key":")" + admin_key + R"("})",
                                   {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(login);
  // The cookie is needed for the next step, as the Origin rule does not apply to a request with a
  // bearer key.
  auto cookie_token = session_token_of(*login);
  ASSERT_TRUE(cookie_token);
  auto foreign = client.request(
      request("POST", "/api/logout", {cookie(*cookie_token), {"Origin", "http://evil.test"}}));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403u);
  {
    H1Client huge(port);
    // Three headers of 30 KiB make 90 KiB, so the block exceeds the limit through its sum. It goes
    // over a connection of its own, which leaves the shared client out of the refusal.
    const std::string part(30 * 1024, 'h');
    auto answer = huge.request(ClientRequest(
        "GET", "/", "", {{"x-huge-1", part}, {"x-huge-2", part}, {"x-huge-3", part}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431u);
  }

  // A join through the real relay.
  fs::path key_file = dir / "bot.key";
  std::ofstream(key_file) << scrape_bot_key << "\n";
  // The server id starts with a minus sign, as Minecraft's signed hexadecimal hashes can, and has
  // to be taken as a value and not as another option.
  Process relay(
      next_to_server("varnhold-relay"),
      {"--server", "http://127.0.0.1:" + std::to_string(port), "--uuid", scrape_held, "--server-id",
       "-4f2a9c", "--session-server", "127.0.0.1:" + std::to_string(session.port()),
       "--api-key-file", key_file.string()},
      dir.path());
  EXPECT_EQ(relay.wait_exit(30s), 0) << relay.out() << relay.err();

  // The join's event comes once its result is sent; the tunnel closes after.
  std::string text;
  // Both conditions must hold in the same scrape, since the join is counted while its tunnel may
  // still be open. The scrape that satisfies them stays in text and is the one checked below and
  // given to promtool.
  ASSERT_TRUE(eventually([&] {
    text = scrape_listener();
    const auto now = samples(text);
    return now.at(R"(varnhold_joins_total{result="ok"})") == 1 &&
           now.at("varnhold_tunnels_open") == 0;
  })) << text;
  const auto end = samples(text);
  // The counts follow from the steps above. Microsoft answers 4 times with success, two device
  // codes and two tokens, and once with an error, the refused renewal. Xbox is asked once per
  // sign-in, which makes 2, and Minecraft's 2 are the login and the profile of the one that
  // succeeds. The 1xx on /api/authenticate is the protocol switch of the relay's join. Rows with 0
  // show that no event was put under a neighbouring label.
  const std::map<std::string, double> expected = {
      {R"(varnhold_joins_total{result="ok"})", 1},
      {R"(varnhold_joins_total{result="status"})", 0},
      {"varnhold_join_duration_seconds_count", 1},
      {R"(varnhold_sign_ins_total{outcome="started"})", 2},
      {R"(varnhold_sign_ins_total{outcome="added"})", 1},
      {R"(varnhold_sign_ins_total{outcome="failed"})", 1},
      {R"(varnhold_sign_ins_total{outcome="expired"})", 0},
      {R"(varnhold_token_renewals_total{outcome="failed"})", 1},
      {R"(varnhold_token_renewals_total{outcome="renewed"})", 0},
      {R"(varnhold_logins_total{outcome="ok"})", 1},
      {R"(varnhold_refusals_total{cause="origin"})", 1},
      {R"(varnhold_refusals_total{cause="header_budget"})", 1},
      {R"(varnhold_refusals_total{cause="connection_cap"})", 0},
      {R"(varnhold_refusals_total{cause="body_budget"})", 0},
      {R"(varnhold_refusals_total{cause="session_cap"})", 0},
      {R"(varnhold_outbound_requests_total{service="microsoft",outcome="ok"})", 4},
      {R"(varnhold_outbound_requests_total{service="microsoft",outcome="http_error"})", 1},
      {R"(varnhold_outbound_requests_total{service="xbox",outcome="ok"})", 2},
      {R"(varnhold_outbound_requests_total{service="xsts",outcome="ok"})", 1},
      {R"(varnhold_outbound_requests_total{service="xsts",outcome="http_error"})", 1},
      {R"(varnhold_outbound_requests_total{service="minecraft",outcome="ok"})", 2},
      {R"(varnhold_outbound_requests_total{service="minecraft",outcome="failed"})", 0},
      {R"(varnhold_http_requests_total{protocol="h1",route="/api/login",status="2xx"})", 1},
      {R"(varnhold_http_requests_total{protocol="h1",route="/api/logout",status="4xx"})", 1},
      {R"(varnhold_http_requests_total{protocol="h1",route="/api/authenticate",status="1xx"})", 1},
      {R"(varnhold_http_requests_total{protocol="h1",route="/api/certificates",status="5xx"})", 1},
      {R"(varnhold_http_requests_total{protocol="h1",route="/metrics",status="4xx"})", 5},
      {R"(varnhold_http_requests_total{protocol="h1",route="/metrics",status="2xx"})", 2},
      {"varnhold_activity_write_failures_total", 0},
  };
  for (const auto& [name, value] : expected) {
    // Checked first so that a missing series is reported by name instead of as an exception from
    // at().
    ASSERT_TRUE(end.contains(name)) << name;
    EXPECT_EQ(end.at(name), value) << name;
  }
  EXPECT_GE(end.at("varnhold_connections_open"), 1);  // this test's own client
  EXPECT_GT(end.at("process_resident_memory_bytes"), 0);

  // The scrape through the token is the same exposition.
  auto through_token = client.request(request("GET", "/metrics", {bearer(scrape_token)}));
  ASSERT_TRUE(through_token);
  // Only a settled counter is compared, as gauges such as memory use can change between two
  // scrapes.
  EXPECT_EQ(samples(through_token->body).at(R"(varnhold_joins_total{result="ok"})"), 1);

  // Prometheus's own checker accepts the scrape.
  std::ofstream(dir / "scrape.txt") << text;
  // Both output streams go to one file, so whatever the checker or the shell says can be shown
  // when the test fails.
  const std::string check = "promtool check metrics < " + (dir / "scrape.txt").string() + " > " +
                            (dir / "promtool.txt").string() + " 2>&1";
  const int status = std::system(check.c_str());
  std::ifstream said_file(dir / "promtool.txt");
  const std::string said((std::istreambuf_iterator<char>(said_file)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  // Remarks count as failures too: the checker must print nothing at all besides ending with
  // status 0.
  EXPECT_EQ(said, "");
  server.kill();
  server.wait_exit(10s);
}

}  // namespace
}  // namespace varnhold::test
