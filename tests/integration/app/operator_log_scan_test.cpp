// The real server (the test launcher, with every outside service on loopback)
// through a run that touches every operator-log event: its console output
// keeps the start-up lines and "Added account: …" exactly, its log lines have
// their fixed shape, and nothing any service issued, no API key, session
// cookie, code or cache key appears anywhere in its output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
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

// Runs the server through sign-ins, a refused renewal, user changes and a relay join, then stops
// it and judges everything it printed. Each secret is registered in Secrets as it is made or
// handed out, and at the end both output streams are searched for every entry. The log lines are
// matched by position against a list of patterns, so the order of the requests fixes the order of
// that list. The queued service answers depend on the same order.
const std::string held = "0123456789abcdef0123456789abcdef";
const std::string stale = "fedcba9876543210fedcba9876543210";
const std::string added = "aaaabbbbccccddddeeeeffff00001111";
const std::string bot_key = "BotKey" + std::string(34, 'q');

fs::path beside_server(const std::string& name) {
  return fs::path(VARNHOLD_SERVER_BINARY).parent_path() / name;
}

// Every secret of the run, each distinct enough to be found if it leaked.
struct Secrets {
  // Starts with the API keys, which are constants; the remaining secrets join during the run.
  std::vector<std::string> list = {admin_key, bot_key, carol_key};
  // Returns its argument, so a value can be registered in the same expression that passes it to an
  // account or a fake service and cannot be forgotten.
  std::string add(std::string secret) {
    list.push_back(secret);
    return secret;
  }
};

// Builds a cached account whose cache key and tokens are all registered as secrets. The name is
// part of each, so a leak found at the end tells which account it came from.
CachedAccount stored(const std::string& uuid, const std::string& name, std::uint64_t expires_at,
                     Secrets& secrets) {
  CachedAccount a = account_record(uuid, name);
  a.cache_key = secrets.add("CacheKey" + name + "0123456789abcdefghij");
  a.msa = {expires_at,
           {"bearer", 3600, "scope", secrets.add("held-msa-" + name),
            secrets.add("held-refresh-" + name), "user"}};
  a.xbl = {expires_at, {secrets.add("held-xbl-" + name), "uhs-held"}};
  a.mca = {expires_at, {"mc", {}, secrets.add("held-mca-" + name), "Bearer", 86400}};
  return a;
}

TEST(OperatorLogScan, RealServerLogsEveryEventAndNoSecret) {
  Secrets secrets;
  FakeServices services;
  FakeSessionServer session{services.ca};
  TempDir dir;

  // One account with a valid token to join with, one whose renewal fails.
  const std::string cache = "[" + record_text(stored(held, "Steve", 4102444800, secrets)).value() +
                            "," + record_text(stored(stale, "Stale", 100, secrets)).value() + "]";
  // operator_log turns on the lines this test reads. Port 0 takes any free port, which is then
  // read from the start-up line.
  std::ofstream(dir / "config.toml") << "host = \"127.0.0.1\"\nport = 0\noperator_log = true\n";
  std::ofstream(dir / "users.toml")
      << users_toml({{"admin", admin_key, {}, true}, {"bot", bot_key, {held}, false}});
  std::ofstream(dir / "accounts_cache.json") << cache;

  // The services: a sign-in that succeeds, one Xbox Live refuses, a renewal
  // Microsoft refuses.
  const std::string user_code = secrets.add("UCODE7Q2");
  const std::string device_code = secrets.add("device-code-secret-1");
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_answer(60, 0, user_code, device_code)));
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_answer(60, 0, secrets.add("UCODE9X4"),
                                                                secrets.add("device-code-2"))));
  // The first poll for a token is told to wait, so the first sign-in asks twice. The log must
  // still show one start and one result for it.
  services.server.enqueue("POST", "/oauth20_token.srf",
                          json_response(400, authorization_pending_answer()));
  services.server.enqueue("POST", "/oauth20_token.srf",
                          json_response(200, ms_token_json(secrets.add("ms-access-secret"),
                                                           secrets.add("ms-refresh-secret"))));
  services.server.enqueue(
      "POST", "/oauth20_token.srf",
      json_response(200, ms_token_json(secrets.add("ms-access-2"), secrets.add("ms-refresh-2"))));
  // Last in the queue for this path, after one pending answer and two successes have gone to the
  // sign-ins. The renewal takes it, so it must come after both.
  services.server.enqueue("POST", "/oauth20_token.srf",
                          json_response(400, R"({"error":"invalid_grant"})"));
  // The handler captures nothing and has its token written out; that token is registered
  // separately below, along with the XSTS one.
  services.server.on("POST", "/user/authenticate", [](const RecordedRequest&) {
    return json_response(200, xbox_json("xbl-secret-token", "uhs-1"));
  });
  services.server.enqueue("POST", "/xsts/authorize",
                          json_response(200, xbox_json("xsts-secret-token", "uhs-1")));
  services.server.enqueue("POST", "/xsts/authorize", json_response(401, xerr_answer(2148916238)));
  services.server.enqueue("POST", "/authentication/login_with_xbox",
                          json_response(200, login_json(secrets.add("mc-secret-token"))));
  services.server.enqueue("GET", "/minecraft/profile",
                          json_response(200, profile_json(added, "Alex")));
  secrets.add("xbl-secret-token");
  secrets.add("xsts-secret-token");

  Process server(beside_server("tests/varnhold-test-launcher"),
                 {"--services-base", services.server.base_url(), "--https-ca",
                  services.ca.certificate_file().string(), "--session-server-host",
                  "sessionserver.test", "--session-roots", services.ca.certificate_file().string()},
                 dir.path());
  auto listen = server.wait_for_stdout_line("Listening on", 20s);
  ASSERT_TRUE(listen) << server.err();
  // The port is whatever follows the last colon of the start-up line.
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(listen->substr(listen->rfind(':') + 1)));
  H1Client client(port);
  auto call = [&](const std::string& method, const std::string& target, std::string body = {},
                  const std::string& key = admin_key) {
    auto response = client.request(request(method, target, {bearer(key)}, std::move(body)));
    EXPECT_TRUE(response) << target;
    return response ? *response : ClientResponse{};
  };
  auto sign_in_states = [&] {
    std::vector<std::string> states;
    for (const auto& e : nlohmann::json::parse(call("GET", "/api/sign_ins").body)) {
      states.push_back(e.at("state"));
    }
    return states;
  };

  // A web session, whose cookie is a secret too.
  auto login =
      client.request(ClientRequest("POST", "/api/login", R"({"api_key":")" + admin_key + R"("})",
                                   {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(login);
  ASSERT_TRUE(session_token_of(*login));
  // The server makes up this token, so it can be registered only once the login has been answered.
  secrets.add(*session_token_of(*login));

  EXPECT_EQ(call("POST", "/api/add_account", "{}").status, 200u);
  // The second sign-in may start only when the first is done, or the two would compete for the
  // queued answers and the ids in the log would no longer match their outcomes.
  ASSERT_TRUE(eventually([&] { return sign_in_states() == std::vector<std::string>{"added"}; }));
  EXPECT_EQ(call("POST", "/api/add_account", "{}").status, 200u);
  ASSERT_TRUE(eventually([&] { return sign_in_states().at(0) == "failed"; }));
  // Stale's tokens have expired, so this request triggers the renewal that Microsoft refuses; it
  // shows up as a 500 here and as token-refresh-failed in the log.
  EXPECT_EQ(call("POST", "/api/certificates?uuid=" + stale).status, 500u);
  EXPECT_EQ(call("POST", "/api/add_user",
                 R"({"username":"carol","api_key":")" + carol_key + R"(","uuids":[]})")
                .status,
            200u);
  // The same path with an existing name changes that user. No key is sent this time, hence
  // user-changed with new_key=no, where the call before gave user-added with new_key=yes.
  EXPECT_EQ(call("POST", "/api/add_user", R"({"username":"carol","admin":true})").status, 200u);
  EXPECT_EQ(call("DELETE", "/api/remove_user?name=carol").status, 200u);

  // A join through the real relay.
  fs::path key_file = dir / "bot.key";
  std::ofstream(key_file) << bot_key << "\n";
  Process relay(
      beside_server("varnhold-relay"),
      {"--server", "http://127.0.0.1:" + std::to_string(port), "--uuid", held, "--server-id",
       "-4f2a9c", "--session-server", "127.0.0.1:" + std::to_string(session.port()),
       "--api-key-file", key_file.string()},
      dir.path());
  EXPECT_EQ(relay.wait_exit(30s), 0) << relay.out() << relay.err();

  // The server chooses the cache key of the newly added account itself, so the file is the place
  // to learn it. The three records are Steve, Stale and Alex.
  auto kept = parse_record_list<CachedAccount>(read_file(dir / "accounts_cache.json"));
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_EQ(kept->size(), 3u);
  for (const CachedAccount& account : *kept) secrets.add(account.cache_key);
  // The log line of the tunnel comes once the result is sent.
  eventually([&] {
    server.wait_for_stdout_line("never printed", 10ms);
    return server.err().find("tunnel-result") != std::string::npos;
  });
  server.kill();
  // The output is compared only after the process has ended, when nothing more can be added to it.
  server.wait_exit(10s);

  // Compared whole, so a log line that strayed to standard output would fail here; the log belongs
  // on standard error.
  EXPECT_EQ(server.out(), *listen + "\nAdded account: Alex\n");
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
  // These are regular expressions, so dots and brackets meant literally are escaped, and the
  // duration, which varies, is matched as digits. A new event in the run needs its line at the
  // matching place.
  const std::vector<std::string> expected = {
      "sign-in-started id=1 by=admin",
      "sign-in-added id=1 by=admin player=Alex",
      "sign-in-started id=2 by=admin",
      R"(sign-in-failed id=2 by=admin reason="this is a child account: an adult must add it to a )"
      R"(Microsoft family \(https://account\.microsoft\.com/family\) before it can sign in")",
      "token-refresh-failed account=Stale uuid=" + stale +
          R"( reason="127\.0\.0\.1 did not renew the Microsoft sign-in \(HTTP 400, invalid_grant\); )"
          R"(the account must be added again")",
      "user-added by=admin user=carol admin=false accounts=0 new_key=yes",
      "user-changed by=admin user=carol admin=true accounts=0 new_key=no",
      "user-removed by=admin user=carol",
      R"(tunnel-result user=bot account=Steve result="VARNHOLD/1 OK" duration=\d+ms)",
  };
  std::vector<std::string> lines;
  std::string err = server.err();
  // Splits the log into lines and keeps a last one that has no line break.
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  // Stops the test on a wrong count, because the loop uses one index for both lists. It also
  // catches events logged twice or not at all.
  ASSERT_EQ(lines.size(), expected.size()) << err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // regex_match has to cover the whole line, so extra text at either end fails as well.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + expected[i]))) << lines[i];
  }
  // Searches for plain substrings, which also finds a secret inside a longer message or URL.
  for (const std::string& secret : secrets.list) {
    EXPECT_EQ(server.out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(server.err().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace varnhold::test
