// The texts of the sign-in chain's errors, one table over every failing step,
// driven through refresh_account (the one place all five steps meet).

#include <gtest/gtest.h>

#include <string>

#include "accounts/access_token.hpp"
#include "fakes/fake_services.hpp"
#include "signin/minecraft.hpp"
#include "signin/reasons.hpp"
#include "support/run_async.hpp"
#include "support/test_time.hpp"

namespace varnhold {
namespace {
using test::FakeServices;
using test::json_response;
using test::run_async;
using test::ScriptedResponse;
using test::TestClock;

using test::kNow;
// Passed to script_chain in both tests, which gives the whole chain its answers before a test
// replaces one of them.
const std::string kProfileId = "0123abcd456789ef0123456789abcdef";

// Each failing step of the chain: the text it displays and the readable
// reason an administrator is shown.
TEST(ChainErrors, EachFailingStepDisplaysItsNestedTextAndReason) {
  // One row per failure. The row is aggregate-initialized by position, so a member added anywhere
  // but at the end shifts the values of every row.
  struct Case {
    std::string name;
    std::string path;         // the step whose answer is replaced
    std::string answer;       // its body
    bool msa_expired;         // renew the Microsoft token first
    std::int64_t clock_step;  // seconds the wall clock advances per reading
    std::string message;      // with {url} for the failing step's URL
    std::size_t requests;     // sent before stopping
    std::string reason;
    // Last and defaulted so that rows can leave it out; only the rows that need 403, 404 or 429
    // name it. The status shows up in the reason and not in the message: the expiry rows answer
    // 401 as well, yet their readable bodies are parsed and fail on the date.
    unsigned status = 401;
  };
  // Has every field but DisplayClaims, so the decoder names that one. The refusal bodies below
  // lack all four fields and are reported by the first, IssueInstant.
  const std::string xbox_missing_claims = R"({"IssueInstant":"x","NotAfter":"y","Token":"t"})";
  // The code is pasted in unquoted, so the caller picks its JSON type: xerr("2148916227") yields a
  // number, while xerr("\"2148916237\"") yields a string. Both forms must lead to a reason.
  auto xerr = [](const std::string& code) {
    return R"({"Identity":"0","XErr":)" + code +
           R"(,"Message":"","Redirect":"https://start.ui.xboxlive.com/CreateAccount"})";
  };
  // Shared by every XSTS row: the displayed text only tells that decoding failed, and the XErr
  // code or the status makes the difference in the reason.
  const std::string xsts_text =
      "Error getting Xbox Live auth token: Http error: error decoding response body from {url}: "
      "missing field `IssueInstant`";
  // Rows follow the order of the chain, and the request count follows from it: with a Microsoft
  // token still valid, Xbox Live is request 1, XSTS 2, the Minecraft login 3 and the profile 4.
  // The expired Xbox token ends at 22:13:19, one second before kNow. The expired login needs a
  // clock step of 1 instead, so that time passes between receiving the token and checking it.
  const Case cases[] = {
      {"microsoft refresh", "/oauth20_token.srf", R"({"error":"invalid_grant"})", true, 0,
       "Error refreshing Microsoft auth token: Error parsing JSON: missing field `token_type`", 1,
       "127.0.0.1 did not renew the Microsoft sign-in (HTTP 401, invalid_grant); the account must "
       "be added again"},
      {"xbox live answer", "/user/authenticate", xbox_missing_claims, false, 0,
       "Error authenticating with Xbox Live: Http error: error decoding response body from "
       "{url}: missing field `DisplayClaims`",
       1, "Xbox Live did not accept the Microsoft sign-in (HTTP 401)"},
      {"xbox live expiry", "/user/authenticate", test::xbox_json("t", "h", "soon"), false, 0,
       "Error authenticating with Xbox Live: Invalid expiry date: soon: input contains invalid "
       "characters",
       1, "127.0.0.1 gave an answer this server cannot read"},
      {"xbox live user hash", "/user/authenticate",
       R"({"IssueInstant":"x","NotAfter":"2100-01-01T00:00:00Z","Token":"t","DisplayClaims":{}})",
       false, 0, "Error authenticating with Xbox Live: Missing user hash in Xbox Live answer", 1,
       "127.0.0.1 gave an answer this server cannot read"},
      {"xbox live expired", "/user/authenticate", test::xbox_json("t", "h", "2023-11-14T22:13:19Z"),
       false, 0, "Xbox Live auth token shouldn't have expired yet", 1,
       "a token just received already counts as expired; check this server's clock"},
      {"xbox live refusal", "/user/authenticate", xerr("2148916227"), false, 0,
       "Error authenticating with Xbox Live: Http error: error decoding response body from "
       "{url}: missing field `IssueInstant`",
       1, "this account is banned from Xbox Live"},
      {"xsts: no Xbox profile", "/xsts/authorize", xerr("2148916233"), false, 0, xsts_text, 2,
       "this Microsoft account has no Xbox profile yet; sign in once at https://www.xbox.com/live "
       "to create one, then try again"},
      {"xsts: country", "/xsts/authorize", xerr("2148916235"), false, 0, xsts_text, 2,
       "Xbox Live is not available in this account's country"},
      {"xsts: adult verification", "/xsts/authorize", xerr("2148916236"), false, 0, xsts_text, 2,
       "this account needs adult verification on https://www.xbox.com before it can sign in"},
      {"xsts: adult verification (code as text)", "/xsts/authorize", xerr("\"2148916237\""), false,
       0, xsts_text, 2,
       "this account needs adult verification on https://www.xbox.com before it can sign in"},
      {"xsts: child account", "/xsts/authorize", xerr("2148916238"), false, 0, xsts_text, 2,
       "this is a child account: an adult must add it to a Microsoft family "
       "(https://account.microsoft.com/family) before it can sign in"},
      {"xsts: banned", "/xsts/authorize", xerr("2148916227"), false, 0, xsts_text, 2,
       "this account is banned from Xbox Live"},
      {"xsts: unknown code", "/xsts/authorize", xerr("2148916299"), false, 0, xsts_text, 2,
       "Xbox Live refused this account (XErr 2148916299)"},
      {"xsts: refusal without a code", "/xsts/authorize", "{}", false, 0, xsts_text, 2,
       "Xbox Live did not authorize this account for Minecraft (HTTP 403)", 403},
      {"minecraft login", "/authentication/login_with_xbox", R"({"error":"x"})", false, 0,
       "Error getting Minecraft auth token: Http error: error decoding response body from {url}: "
       "missing field `username`",
       3, "the Minecraft services refused the login (HTTP 401, x)"},
      {"minecraft login rate limit", "/authentication/login_with_xbox",
       R"({"path":"/authentication/login_with_xbox"})", false, 0,
       "Error getting Minecraft auth token: Http error: error decoding response body from {url}: "
       "missing field `username`",
       3, "the Minecraft services are rate-limiting this server; try again in a few minutes", 429},
      {"minecraft login expired", "/authentication/login_with_xbox", test::login_json("mc", 0),
       false, 1, "Minecraft auth shouldn't have expired yet", 3,
       "a token just received already counts as expired; check this server's clock"},
      {"profile", "/minecraft/profile", R"({"errorMessage":"not found"})", false, 0,
       "Error getting Minecraft profile: Http error: error decoding response body from {url}: "
       "missing field `id`",
       4, "the Minecraft services did not give the player profile (HTTP 401)"},
      {"profile: game not owned", "/minecraft/profile",
       R"({"path":"/minecraft/profile","errorType":"NOT_FOUND","error":"NOT_FOUND"})", false, 0,
       "Error getting Minecraft profile: Http error: error decoding response body from {url}: "
       "missing field `id`",
       4, "this Microsoft account does not own Minecraft: Java Edition", 404},
  };
  // The fake services are built anew for each row, so request counts start at zero and no scripted
  // answer leaks into the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    fake.script_chain(kProfileId);
    // The profile is the one step that is fetched with GET; an answer queued under the wrong
    // method would not replace the step's own.
    const std::string method = c.path == "/minecraft/profile" ? "GET" : "POST";
    // Queued after script_chain has set up the good answers. The row's texts can only appear if
    // this answer is the one served for the path.
    fake.server.enqueue(method, c.path, json_response(c.status, c.answer));
    TestClock clock(kNow);
    clock.set_step(c.clock_step);
    ExpiringValue<AccessTokenResponse> msa;
    // One second past expiry forces the renewal, which then is the first request. With 100 seconds
    // left the renewal is skipped, also in the row whose clock advances with each reading.
    msa.expires_at = c.msa_expired ? kNow - 1 : kNow + 100;
    msa.data.access_token = "ms-secret-at";
    msa.data.refresh_token = "ms-secret-rt";
    auto account =
        run_async(refresh_account(*fake.client, fake.settings, "key", msa, clock.time_source()));
    // Leaves the whole test and not just this row, since everything below reads the error.
    ASSERT_FALSE(account.has_value());
    std::string expected = c.message;
    // The URL depends on the running fake, so the table holds a placeholder of five characters.
    // Rows without it, such as the expiry ones, are compared as written.
    if (auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, fake.url(c.path));
    }
    EXPECT_EQ(account.error().message(), expected);
    // The converted error must carry the same full text, with no step's prefix lost or added.
    EXPECT_EQ(account.error().to_error().message, expected);
    // Shows that the chain stopped at the failing step and did not retry it.
    EXPECT_EQ(fake.server.requests().size(), c.requests);
    EXPECT_EQ(auth_reason(account.error(), fake.settings), c.reason);
  }
}

// Here the connection is closed without an answer, so there is no status or body to explain.
// get_minecraft_token is called directly, which leaves out the Microsoft renewal and the profile.
TEST(ChainErrors, TransportFailureOfXboxLiveSendsNothingFurther) {
  FakeServices fake;
  fake.script_chain(kProfileId);
  ScriptedResponse cut;
  cut.close_connection = true;
  fake.server.enqueue("POST", "/user/authenticate", cut);
  auto minecraft = run_async(get_minecraft_token(*fake.client, fake.settings, "ms-secret"));
  ASSERT_FALSE(minecraft.has_value());
  EXPECT_EQ(minecraft.error().kind(), AuthError::Kind::GetXboxLiveAuth);
  // The nested cause must be reachable by its type, not only as text.
  ASSERT_NE(minecraft.error().cause<XboxLiveAuthError>(), nullptr);
  // Only the start is compared, because the rest is worded by the HTTP client.
  EXPECT_TRUE(
      minecraft.error().message().starts_with("Error authenticating with Xbox Live: Http "
                                              "error: "))
      << minecraft.error().message();
  // The token was passed in as "ms-secret", so finding that text would mean the error leaks it
  // into logs.
  EXPECT_EQ(minecraft.error().message().find("ms-secret"), std::string::npos);
  EXPECT_EQ(fake.server.requests().size(), 1u);
  // The HTTP client's own words follow the host it could not reach.
  const std::string reason = auth_reason(minecraft.error(), fake.settings);
  // The host is named without port or path, followed by the client's explanation; the size check
  // below fails if that explanation is empty.
  EXPECT_TRUE(reason.starts_with("could not reach 127.0.0.1: ")) << reason;
  EXPECT_GT(reason.size(), std::string("could not reach 127.0.0.1: ").size());
}

}  // namespace
}  // namespace varnhold
