// The texts of the sign-in chain's errors, one table over every failing step,
// driven through refresh_account (the one place all five steps meet).

#include <gtest/gtest.h>

#include <string>

#include "accounts/access_token.hpp"
#include "signin/minecraft.hpp"
#include "fakes/fake_services.hpp"
#include "support/run_async.hpp"

namespace varnhold {
namespace {
using test::FakeServices;
using test::json_response;
using test::run_async;
using test::ScriptedResponse;
using test::TestClock;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kProfileId = "0123abcd456789ef0123456789abcdef";

// Each failing step of the chain and the text it displays.
TEST(ChainErrors, EachFailingStepDisplaysItsNestedText) {
  struct Case {
    std::string name;
    std::string path;         // the step whose answer is replaced
    std::string answer;       // its body (status 401)
    bool msa_expired;         // renew the Microsoft token first
    std::int64_t clock_step;  // seconds the wall clock advances per reading
    std::string message;      // with {url} for the failing step's URL
    std::size_t requests;     // sent before stopping
  };
  const std::string xbox_missing_claims = R"({"IssueInstant":"x","NotAfter":"y","Token":"t"})";
  const Case cases[] = {
      {"microsoft refresh", "/oauth20_token.srf", R"({"error":"invalid_grant"})", true, 0,
       "Error refreshing Microsoft auth token: Error parsing JSON: missing field `token_type`", 1},
      {"xbox live answer", "/user/authenticate", xbox_missing_claims, false, 0,
       "Error authenticating with Xbox Live: Http error: error decoding response body from "
       "{url}: missing field `DisplayClaims`",
       1},
      {"xbox live expiry", "/user/authenticate", test::xbox_json("t", "h", "soon"), false, 0,
       "Error authenticating with Xbox Live: Invalid expiry date: soon: input contains invalid "
       "characters",
       1},
      {"xbox live user hash", "/user/authenticate",
       R"({"IssueInstant":"x","NotAfter":"2100-01-01T00:00:00Z","Token":"t","DisplayClaims":{}})",
       false, 0, "Error authenticating with Xbox Live: Missing user hash in Xbox Live answer", 1},
      {"xbox live expired", "/user/authenticate", test::xbox_json("t", "h", "2023-11-14T22:13:19Z"),
       false, 0, "Xbox Live auth token shouldn't have expired yet", 1},
      {"xsts refusal", "/xsts/authorize",
       R"({"Identity":"0","XErr":2148916233,"Message":"","Redirect":"https://start.ui.xboxlive.com/CreateAccount"})",
       false, 0,
       "Error getting Xbox Live auth token: Http error: error decoding response body from {url}: "
       "missing field `IssueInstant`",
       2},
      {"minecraft login", "/authentication/login_with_xbox", R"({"error":"x"})", false, 0,
       "Error getting Minecraft auth token: Http error: error decoding response body from {url}: "
       "missing field `username`",
       3},
      {"minecraft login expired", "/authentication/login_with_xbox", test::login_json("mc", 0),
       false, 1, "Minecraft auth shouldn't have expired yet", 3},
      {"profile", "/minecraft/profile", R"({"errorMessage":"not found"})", false, 0,
       "Error getting Minecraft profile: Http error: error decoding response body from {url}: "
       "missing field `id`",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    fake.script_chain(kProfileId);
    const std::string method = c.path == "/minecraft/profile" ? "GET" : "POST";
    fake.server.enqueue(method, c.path, json_response(401, c.answer));
    TestClock clock(kNow);
    clock.set_step(c.clock_step);
    ExpiringValue<AccessTokenResponse> msa;
    msa.expires_at = c.msa_expired ? kNow - 1 : kNow + 100;
    msa.data.access_token = "ms-secret-at";
    msa.data.refresh_token = "ms-secret-rt";
    auto account =
        run_async(refresh_account(*fake.client, fake.settings, "key", msa, clock.clock()));
    ASSERT_FALSE(account.has_value());
    std::string expected = c.message;
    if (auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, fake.url(c.path));
    }
    EXPECT_EQ(account.error().message(), expected);
    EXPECT_EQ(account.error().to_error().message, expected);
    EXPECT_EQ(fake.server.requests().size(), c.requests);
  }
}

TEST(ChainErrors, TransportFailureOfXboxLiveSendsNothingFurther) {
  FakeServices fake;
  fake.script_chain(kProfileId);
  ScriptedResponse cut;
  cut.close_connection = true;
  fake.server.enqueue("POST", "/user/authenticate", cut);
  auto minecraft = run_async(get_minecraft_token(*fake.client, fake.settings, "ms-secret"));
  ASSERT_FALSE(minecraft.has_value());
  EXPECT_EQ(minecraft.error().kind(), AuthError::Kind::GetXboxLiveAuth);
  ASSERT_NE(minecraft.error().cause<XboxLiveAuthError>(), nullptr);
  EXPECT_TRUE(
      minecraft.error().message().starts_with("Error authenticating with Xbox Live: Http "
                                              "error: "))
      << minecraft.error().message();
  EXPECT_EQ(minecraft.error().message().find("ms-secret"), std::string::npos);
  EXPECT_EQ(fake.server.requests().size(), 1u);
}

}  // namespace
}  // namespace varnhold
