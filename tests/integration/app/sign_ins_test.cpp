// GET /api/sign_ins against the scripted services: who may read it, each
// state a sign-in passes through, every readable reason, and the cap on
// sign-ins in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/app/sign_in_app.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/metric_value.hpp"

namespace varnhold::test {
namespace {

using namespace std::chrono_literals;

// The sign-in fixture with the list's readers.
struct SignInsApp : SignInApp {
  // Starts with no stored accounts. `adjust` has to be given here because the settings are fixed
  // once the app is built.
  explicit SignInsApp(const std::function<void(Settings&)>& adjust = {}) { start({}, adjust); }

  // Reads the list through the API as the administrator, so every call is a full request and shows
  // the state at that moment.
  nlohmann::json sign_ins() {
    auto response = app->send(request("GET", "/api/sign_ins", {bearer(admin_key)}));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "application/json");
    return nlohmann::json::parse(response.body);
  }
  // The state of the newest sign-in, once it is no longer `from`.
  nlohmann::json newest_after(const std::string& from) {
    // Declared outside the lambda so that the last entry seen survives a timeout. The caller then
    // gets the old state and fails on its own comparison, or gets null if nothing was ever listed.
    nlohmann::json newest;
    eventually([&] {
      auto list = sign_ins();
      if (list.empty()) return false;
      // The list runs from newest to oldest, so index 0 is the latest sign-in.
      newest = list.at(0);
      return newest.at("state") != from;
    });
    return newest;
  }
};

TEST(SignIns, AdministratorsOnly) {
  SignInsApp env;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // A known user who is no administrator gets 403, while a caller without credentials gets 401.
  const Case cases[] = {
      {{bearer(admin_key)}, 200, "[]"},
      {{bearer(bob_key)}, 403, ""},
      {{}, 401, ""},
  };
  for (const Case& c : cases) {
    auto response = env.app->send(request("GET", "/api/sign_ins", c.headers));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    expect_security_headers(response, env.app->csp());
  }
}

// Each way a sign-in ends, as the list shows it.
TEST(SignIns, EachOutcomeWithItsReadableReason) {
  // One way for a sign-in to end. `script` changes the fake's answers and `adjust` the app's
  // settings, the latter before the app starts.
  struct Row {
    const char* name;
    std::function<void(FakeServices&)> script;  // after the chain answers everything
    unsigned add_status;
    std::string state;
    std::string detail;  // player_name or reason; a prefix when it ends in "…"
    std::function<void(Settings&)> adjust = {};
  };
  // Returns a script that answers the device code request with the given lifetime and polling
  // interval in seconds.
  auto code_then = [](std::uint64_t expires_in, std::uint64_t interval) {
    return [=](FakeServices& fake) {
      fake.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_answer(expires_in, interval)));
    };
  };
  auto refusal = [code_then](const char* path, unsigned status, std::string body) {
    // Captures by copy because the script runs long after refusal() has returned. For `path` only
    // the pointer is copied, so it must be a string literal or something else that outlives the
    // row.
    return [=](FakeServices& fake) {
      code_then(60, 0)(fake);
      // The profile is the one step fetched with GET; a handler registered under the wrong method
      // would leave the normal answer in place.
      const std::string method = std::string(path) == "/minecraft/profile" ? "GET" : "POST";
      fake.server.on(method, path,
                     [=](const RecordedRequest&) { return json_response(status, body); });
    };
  };
  const std::vector<Row> rows = {
      {"added", code_then(60, 0), 200, "added", "Alex"},
      {"no Xbox profile", refusal("/xsts/authorize", 401, xerr_answer(2148916233)), 200, "failed",
       "this Microsoft account has no Xbox profile yet; sign in once at https://www.xbox.com/live "
       "to create one, then try again"},
      {"country", refusal("/xsts/authorize", 401, xerr_answer(2148916235)), 200, "failed",
       "Xbox Live is not available in this account's country"},
      {"adult verification", refusal("/xsts/authorize", 401, xerr_answer(2148916236)), 200,
       "failed",
       "this account needs adult verification on https://www.xbox.com before it can sign in"},
      {"child account", refusal("/xsts/authorize", 401, xerr_answer(2148916238)), 200, "failed",
       "this is a child account: an adult must add it to a Microsoft family "
       "(https://account.microsoft.com/family) before it can sign in"},
      {"banned", refusal("/user/authenticate", 401, xerr_answer(2148916227)), 200, "failed",
       "this account is banned from Xbox Live"},
      {"rate limit", refusal("/authentication/login_with_xbox", 429, ""), 200, "failed",
       "the Minecraft services are rate-limiting this server; try again in a few minutes"},
      {"game not owned", refusal("/minecraft/profile", 404, R"({"error":"NOT_FOUND"})"), 200,
       "failed", "this Microsoft account does not own Minecraft: Java Edition"},
      {"expired",
       [code_then](FakeServices& fake) {
         // The code lives for one second and the token endpoint keeps answering that confirmation
         // is pending, so expiry is the only way out. It also covers the singular "1 second" in
         // the reason.
         code_then(1, 1)(fake);
         fake.server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
           return json_response(400, authorization_pending_answer());
         });
       },
       200, "expired", "nobody confirmed the code within 1 second"},
      {"token endpoint unreachable while polling",
       [code_then](FakeServices& fake) {
         // With 60 seconds to go, the dropped connection ends the sign-in well before the code
         // could expire.
         code_then(60, 0)(fake);
         fake.server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
           return ScriptedResponse{.close_connection = true};
         });
       },
       200, "failed", "could not reach 127.0.0.1: …"},
      {"Microsoft unreachable", [](FakeServices&) {}, 500, "failed", "could not reach 127.0.0.1: …",
       [](Settings& settings) {
         // Nothing listens on this port, so the device code request itself fails. That is why
         // add_account answers 500 here, while later failures come after its 200; the attempt is
         // listed all the same.
         settings.microsoft_oauth_base =
             "https://127.0.0.1:" + std::to_string(test::unused_loopback_port());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new app for each row, so the sign-in always has id 1.
    SignInsApp env(row.adjust);
    // The order matters: first the answers of a successful chain, then the row's script, whose
    // handlers replace the ones it wants to differ.
    env.services.script_chain(new_uuid, "mc-new", "Alex");
    env.services.server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
      return json_response(200, ms_token_json("ms-at", "ms-rt"));
    });
    row.script(env.services);
    EXPECT_EQ(env.add_account().status, row.add_status);

    nlohmann::json entry = env.newest_after("waiting");
    // The poll may catch the sign-in halfway, so wait past this state too. A quick chain, or one
    // that ends while waiting, may never show it.
    if (entry.value("state", "") == "signing_in") entry = env.newest_after("signing_in");
    // ordered_json keeps the members in the order written here, which the text comparison below
    // needs; plain json would sort them by name. The start time is fixed because the fixture
    // stamps sign-ins with `log_time`.
    nlohmann::ordered_json expected = {{"id", 1},
                                       {"started_by", "admin"},
                                       {"started_at", "2023-11-14T22:13:20Z"},
                                       {"state", row.state}};
    // An added sign-in carries the player's name and the others a reason, never both, as the
    // comparison of the whole text proves.
    const std::string key = row.state == "added" ? "player_name" : "reason";
    std::string detail = row.detail;
    if (detail.ends_with("…")) {
      // The HTTP client's own words follow.
      detail.resize(detail.size() - std::string("…").size());
      // The ellipsis takes three bytes in UTF-8, hence the resize by its size above. The text must
      // go on after the prefix; what was received then goes into `expected`, so the other members
      // are still compared exactly.
      const std::string got = entry.value(key, "");
      EXPECT_TRUE(got.starts_with(detail) && got.size() > detail.size()) << got;
      expected[key] = got;
    } else {
      expected[key] = detail;
    }
    // Fetched again as raw text, because the parsed entry has lost the order of its members.
    auto listed = env.app->send(request("GET", "/api/sign_ins", {bearer(admin_key)}));
    EXPECT_EQ(listed.body, "[" + expected.dump() + "]");
  }
}

// The list follows a sign-in while it runs: waiting for the person, then
// signing in once the code is confirmed, then added.
TEST(SignIns, FollowsASignInThroughItsStates) {
  SignInsApp env;
  env.services.script_chain(new_uuid, "mc-new", "Alex");
  // Shared with the fake's thread, which may outlive this scope's locals.
  auto confirmed = std::make_shared<std::atomic<bool>>(false);
  // The handler reads the flag on each poll, so the test decides when the person confirms.
  env.services.server.on("POST", "/oauth20_token.srf", [confirmed](const RecordedRequest&) {
    return *confirmed ? json_response(200, ms_token_json("ms-at", "ms-rt"))
                      : json_response(400, authorization_pending_answer());
  });
  // The Xbox Live step takes a while, long enough to be seen.
  env.services.server.on("POST", "/user/authenticate", [](const RecordedRequest&) {
    ScriptedResponse answer = json_response(200, xbox_json("xbl-new", "uhs-new"));
    // Holds the chain at this step for 1.5 seconds, so that the polling below can see signing_in
    // before it turns into added.
    answer.delay = 1500ms;
    return answer;
  });
  // A lifetime of 60 seconds keeps expiry out of the way, and an interval of one second lets a
  // later poll pick up the confirmation.
  env.services.server.enqueue("POST", "/oauth20_connect.srf",
                              json_response(200, device_code_answer(60, 1)));
  ASSERT_EQ(env.add_account().status, 200u);

  EXPECT_EQ(env.sign_ins().at(0).at("state"), "waiting");
  // Waits for a first poll, so the next check shows that polling alone doesn't move the sign-in
  // out of waiting.
  EXPECT_TRUE(eventually(
      [&] { return env.services.server.requests("POST", "/oauth20_token.srf").size() >= 1; }));
  EXPECT_EQ(env.sign_ins().at(0).at("state"), "waiting");
  *confirmed = true;
  EXPECT_TRUE(eventually([&] { return env.sign_ins().at(0).at("state") == "signing_in"; }));
  // The name must not appear before the account is added; the delay above leaves time for this
  // second request.
  EXPECT_FALSE(env.sign_ins().at(0).contains("player_name"));
  EXPECT_TRUE(eventually([&] { return env.sign_ins().at(0).at("state") == "added"; }));
  EXPECT_EQ(env.sign_ins().at(0).at("player_name"), "Alex");
}

TEST(SignIns, FourInProgressThenA429ThatSaysSo) {
  SignInsApp env;
  // A standing answer, since four sign-ins ask for a code. Nobody confirms, so each holds its
  // place until its code expires after two seconds; the four calls and the refused fifth must fit
  // into that time.
  env.services.server.on("POST", "/oauth20_connect.srf", [](const RecordedRequest&) {
    return json_response(200, device_code_answer(2, 1));
  });
  env.services.server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
    return json_response(400, authorization_pending_answer());
  });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(env.add_account().status, 200u) << i;
  auto refused = env.add_account();
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body,
            "4 sign-ins are already in progress; wait until one of them ends, then try again");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  // Counted as refused by the cap, and only the refusal.
  const Metrics& counted = *env.app->state().metrics;
  // The two caps have separate causes, so a refusal counted under the wrong one shows up here.
  EXPECT_EQ(test::metric_value(counted, R"(varnhold_refusals_total{cause="sign_in_cap"})"), 1);
  EXPECT_EQ(test::metric_value(counted, R"(varnhold_refusals_total{cause="session_cap"})"), 0);
  // The refused request asked Microsoft for nothing and is not listed.
  EXPECT_EQ(env.services.server.requests("POST", "/oauth20_connect.srf").size(), 4u);
  EXPECT_EQ(env.sign_ins().size(), 4u);

  // Once the codes have expired there is room again.
  EXPECT_TRUE(eventually([&] {
    auto list = env.sign_ins();
    // all_of is also true for an empty list, but the size check above has already shown four
    // entries.
    return std::ranges::all_of(list, [](const auto& e) { return e.at("state") == "expired"; });
  }));
  EXPECT_EQ(env.add_account().status, 200u);
  auto list = env.sign_ins();
  // Ended sign-ins stay listed: four expired plus the new one make five.
  ASSERT_EQ(list.size(), 5u);
  // The new sign-in has id 5, not 6, so the refused request used up no number.
  EXPECT_EQ(list.at(0).at("id"), 5);
}

}  // namespace
}  // namespace varnhold::test
