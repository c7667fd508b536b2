// The sign-in chain against the scripted services over real HTTPS.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_services.hpp"
#include "signin/answers.hpp"
#include "signin/microsoft_token.hpp"
#include "signin/minecraft.hpp"
#include "signin/xbox_live.hpp"
#include "support/run_async.hpp"
#include "support/test_time.hpp"

namespace varnhold {
namespace {
using test::FakeServices;
using test::json_response;
using test::run_async;
using test::ScriptedResponse;
using test::sent_headers;
using test::TestClock;

using test::kNow;
// This is the lower-case, hyphen-free form because the profile test compares it directly with
// `id.simple()`. The same value goes into the scripted answers, so a change here stays consistent
// on both sides.
const std::string kProfileId = "0123abcd456789ef0123456789abcdef";

// gtest builds a new fixture for each test, so scripted answers, recorded requests and the clock
// never carry over. A test queues its answers first, then runs one call to completion with
// `run_async`, and only then reads `requests()`, because the log holds nothing useful earlier.
class ChainTest : public ::testing::Test {
 protected:
  HttpsClient& client() { return *fake_.client; }
  const Settings& settings() { return fake_.settings; }

  // Owns the server, the client and the settings, so the references handed out by `client()` and
  // `settings()` are valid only while the fixture lives.
  FakeServices fake_;
  // Starts at `kNow`. Calls that wait or that compute an expiry from a lifetime get it through
  // `time_source()`, which lets expected expiries be exact sums instead of ranges.
  TestClock clock_{kNow};
};

// ---- Microsoft token ----

TEST_F(ChainTest, DeviceCodeRequestAsSentAndAnswerReadWhateverTheStatus) {
  // The body is a complete record under status 400, so success here shows that the body decides
  // the outcome and the status does not.
  fake_.server.enqueue("POST", "/oauth20_connect.srf",
                       json_response(400, R"({"user_code":"ABCD","device_code":"dc",)"
                                          R"("verification_uri":"https://v","expires_in":900,)"
                                          R"("interval":5})"));
  auto code = run_async(get_ms_link_code(client(), settings(), std::nullopt, std::nullopt));
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(code->user_code, "ABCD");
  EXPECT_EQ(code->interval, 5u);

  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/oauth20_connect.srf");
  // Both optional arguments were `std::nullopt`, so this pins the default scope and client id. The
  // colons of the scope must arrive percent-encoded: `::` becomes `%3A%3A`.
  EXPECT_EQ(seen[0].body,
            "scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&client_id=00000000402b5328"
            "&response_type=device_code");
  EXPECT_EQ(sent_headers(seen[0]),
            (HeaderList{{"Content-Type", "application/x-www-form-urlencoded"}}));
}

TEST_F(ChainTest, DeviceCodeAnswerThatIsNoRecordIsADecodeErrorNamingTheUrl) {
  // `XErr` is sent as text on purpose: the error details must still hold it as the number 12.
  fake_.server.enqueue("POST", "/oauth20_connect.srf",
                       json_response(400, R"({"error":"invalid_client","XErr":"12"})"));
  auto code = run_async(get_ms_link_code(client(), settings(), "0123456789abcdef", "sc"));
  ASSERT_FALSE(code.has_value());
  // The request itself went through, so the error carries the decode code and not a transport one.
  // Callers that choose a readable reason depend on this difference.
  EXPECT_EQ(code.error().http.code, make_error_code(ChainErrc::decode));
  EXPECT_EQ(code.error().message(), "error decoding response body from " +
                                        fake_.url("/oauth20_connect.srf") +
                                        ": missing field `user_code`");
  // Kept beside the text for readable reasons.
  EXPECT_EQ(code.error().answer.status, 400u);
  EXPECT_EQ(code.error().answer.oauth_error, "invalid_client");
  EXPECT_EQ(code.error().answer.xerr, 12u);
  // Here both arguments were given, and they replace the default scope and client id in the body.
  EXPECT_EQ(fake_.server.requests()[0].body,
            "scope=sc&client_id=0123456789abcdef&response_type=device_code");
}

// Builds the record that polling starts from. Only the lifetime and the interval, both in seconds,
// vary between tests; `dev-code` is the value that must reappear in the body of each poll.
DeviceCodeResponse device(std::uint64_t expires_in, std::uint64_t interval) {
  return DeviceCodeResponse{"ABCD", "dev-code", "https://v", expires_in, interval};
}

ScriptedResponse pending() {
  return json_response(400, R"({"error":"authorization_pending"})");
}

// The wait comes first, so there is one wait per request: seven answers without a token plus the
// final token make eight polls after waits of 5, 5, 5, 5, 5, 10, 10 and 15 seconds. That totals 60
// seconds, far below the 900 second lifetime, so the deadline plays no part here.
TEST_F(ChainTest, PollingWaitsBeforeEachPollIgnoresPendingAnswersAndTakesTheToken) {
  using std::chrono::seconds;
  // Each answer without a token, and the wait before the poll that follows it.
  ScriptedResponse oversized = json_response(200, "{}");
  // Only the declared length is over the limit, by one byte; the body itself is the two bytes
  // `{}`.
  oversized.declared_content_length = max_poll_answer_bytes + 1;
  ScriptedResponse cut_off = json_response(400, R"({"error":"authorization_pe)");
  // The connection closes after 26 of the 100 announced bytes, so the read fails partway through a
  // body whose visible start looks like a pending answer.
  cut_off.declared_content_length = 100;
  cut_off.cut_after_sending = true;
  const std::vector<std::pair<ScriptedResponse, seconds>> answers = {
      {pending(), seconds(5)},
      {json_response(200, "not json"), seconds(5)},
      // A body that cannot be read is no reason to give up.
      {oversized, seconds(5)},
      {cut_off, seconds(5)},
      // RFC 8628: 5 seconds more, from now on.
      {json_response(400, R"({"error":"slow_down"})"), seconds(10)},
      {pending(), seconds(10)},
      {json_response(400, R"({"error":"slow_down"})"), seconds(15)},
  };
  // Seeded with the plain interval because the first wait happens before any answer has been seen.
  // Each table row then adds the wait that its own answer leads to.
  std::vector<seconds> waits{seconds(5)};
  for (const auto& [answer, next_wait] : answers) {
    fake_.server.enqueue("POST", "/oauth20_token.srf", answer);
    waits.push_back(next_wait);
  }
  // An error status whose body is a token still ends polling with success.
  fake_.server.enqueue("POST", "/oauth20_token.srf",
                       json_response(500, test::ms_token_json("ms-at", "ms-rt", 3600)));
  auto token = run_async(
      get_ms_auth_token(client(), settings(), device(900, 5), std::nullopt, clock_.time_source()));
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->data.access_token, "ms-at");
  EXPECT_EQ(token->data.refresh_token, "ms-rt");
  // The expected expiry counts from `kNow` although the recorded waits add up to 60 seconds, so
  // those sleeps must not shift it.
  EXPECT_EQ(token->expires_at, static_cast<std::uint64_t>(kNow) + 3600);
  // Comparing the whole list catches a missing first wait, an extra last one, and a `slow_down`
  // increase that is dropped again after the next pending answer.
  EXPECT_EQ(clock_.sleeps(), waits);

  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), answers.size() + 1);
  for (const auto& request : seen) {
    // The client id is expected twice, in the query and again in the form body below.
    EXPECT_EQ(request.target, "/oauth20_token.srf?client_id=00000000402b5328");
    EXPECT_EQ(request.body,
              "client_id=00000000402b5328&device_code=dev-code"
              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    EXPECT_EQ(sent_headers(request),
              (HeaderList{{"Content-Type", "application/x-www-form-urlencoded"}}));
  }
}

// With a lifetime of 10 and an interval of 4, the checks happen at 0, 4 and 8 seconds and all
// pass, so polls go out at 4, 8 and 12. The poll at 12 is past the deadline but still counts; the
// next check, at 12, ends the polling, which gives three requests.
TEST_F(ChainTest, PollingDeadlineIsCheckedOnlyBeforeEachWait) {
  struct Case {
    std::uint64_t expires_in;
    std::uint64_t interval;
    int pending_answers;  // before a token, or without one when -1
    bool token;
    std::size_t requests;
  };
  const Case cases[] = {
      {0, 5, -1, false, 0},  // expired code: no request at all
      {10, 4, 2, true, 3},   // deadline passes during the third wait: its token counts
      {10, 4, 3, false, 3},  // ... and without a token there is no fourth poll
      {3, 0, 1, true, 2},    // interval 0: no waiting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expires_in << "/" << c.interval);
    // Each row needs its own server and clock, not those of the fixture. The expired row leaves
    // its queued answers unused, and they would otherwise be served to the next row and distort
    // its request count.
    FakeServices fake;
    TestClock clock(kNow);
    if (c.interval == 0) {
      // Without waits the monotonic clock stands still, so the deadline never passes.
      fake.server.enqueue("POST", "/oauth20_token.srf", pending());
      fake.server.enqueue("POST", "/oauth20_token.srf",
                          json_response(200, test::ms_token_json("a", "r")));
    } else {
      // `pending_answers` is read only for rows that end with a token. Rows without one queue
      // three pending answers, exactly as many as the 10/4 row consumes.
      for (int i = 0; i < (c.token ? c.pending_answers : 3); ++i) {
        fake.server.enqueue("POST", "/oauth20_token.srf", pending());
      }
      if (c.token) {
        fake.server.enqueue("POST", "/oauth20_token.srf",
                            json_response(200, test::ms_token_json("a", "r")));
      }
    }
    auto token =
        run_async(get_ms_auth_token(*fake.client, fake.settings, device(c.expires_in, c.interval),
                                    std::nullopt, clock.time_source()));
    EXPECT_EQ(token.has_value(), c.token);
    if (!c.token) {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().kind, GetMicrosoftAuthTokenError::Kind::Timeout);
      EXPECT_EQ(token.error().message(), "Authentication timed out");
    }
    // The count separates giving up before a wait from giving up after a poll, which the timeout
    // error alone cannot show.
    EXPECT_EQ(fake.server.requests().size(), c.requests);
  }
}

TEST_F(ChainTest, PollingStopsAtOnceOnATransportError) {
  ScriptedResponse cut;
  cut.close_connection = true;
  // The cut connection answers the first poll, and the handler below would give a token to any
  // later one. A retry would therefore succeed and be noticed, instead of failing for lack of an
  // answer.
  fake_.server.enqueue("POST", "/oauth20_token.srf", cut);
  fake_.server.on("POST", "/oauth20_token.srf", [](const test::RecordedRequest&) {
    return json_response(200, test::ms_token_json("a", "r"));
  });
  // The lifetime of 900 seconds leaves ample time for more polls, so only the transport error can
  // end this call. The explicit client id must show up in the query in place of the default.
  auto token = run_async(get_ms_auth_token(client(), settings(), device(900, 1), "abcdef0123456789",
                                           clock_.time_source()));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind, GetMicrosoftAuthTokenError::Kind::Http);
  EXPECT_TRUE(token.error().message().starts_with("Http error: ")) << token.error().message();
  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "client_id=abcdef0123456789");
}

TEST_F(ChainTest, RefreshRequestAsSentAndBodyDecodedByItsCharset) {
  ScriptedResponse latin1 = json_response(200, test::ms_token_json("ms-at", "ms-rt", 60));
  latin1.headers = {{"Content-Type", "application/json; charset=ISO-8859-1"}};
  // Swaps the scripted user id for Latin-1 bytes. `\xE9` followed by `r` is not valid UTF-8, so
  // ignoring the charset in the header could not produce the expected name.
  latin1.body.replace(latin1.body.find("uid1"), 4, "J\xE9r\xF4me");
  fake_.server.enqueue("POST", "/oauth20_token.srf", latin1);
  auto token = run_async(refresh_ms_auth_token(client(), settings(), "old-rt", std::nullopt,
                                               std::nullopt, clock_.time_source()));
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // Each accented letter is one byte in the answer and two in the record: `E9` becomes `C3 A9` and
  // `F4` becomes `C3 B4`.
  EXPECT_EQ(token->data.user_id, "J\xC3\xA9r\xC3\xB4me");
  EXPECT_EQ(token->data.refresh_token, "ms-rt");
  EXPECT_EQ(token->expires_at, static_cast<std::uint64_t>(kNow) + 60);

  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Unlike a poll, a refresh has no client id in the query; it is sent only in the body, together
  // with the scope.
  EXPECT_EQ(seen[0].target, "/oauth20_token.srf");
  EXPECT_EQ(seen[0].body,
            "scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&client_id=00000000402b5328"
            "&grant_type=refresh_token&refresh_token=old-rt");
}

TEST(AnswerText, UndecodableBytesBecomeReplacementCharacters) {
  HttpsResponse response;
  // The literals are split because a hex escape takes every hex digit after it: `\xFFb` in one
  // piece would be read as a single escape. The same goes for the `c` after `\x82`.
  response.body =
      "a\xFF"
      "b\xE2\x82"
      "c";
  // The lone `FF` yields one replacement character, while the cut-off sequence `E2 82` yields two,
  // one per byte. The letters around them survive, so decoding resumes straight after the bad
  // bytes.
  EXPECT_EQ(decode_body_text(response),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
  // Naming UTF-8 explicitly, in quotes, must give the same result as no content type at all.
  response.headers = {{"content-type", "text/plain; charset=\"utf-8\""}};
  EXPECT_EQ(decode_body_text(response),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
}

TEST(AnswerText, DecodedByTheNamedCharset) {
  const std::string accented = "J\xC3\xA9r\xC3\xB4me";
  struct Case {
    const char* content_type;  // none when null
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, accented, accented},
      {"application/json; charset=ISO-8859-1", "J\xE9r\xF4me", accented},
      // An empty or unknown name is UTF-8, whatever the process locale says.
      {"application/json; charset=", accented, accented},
      {"application/json; charset=\"\"", accented, accented},
      {"application/json; charset=no-such-charset", accented, accented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type ? c.content_type : "no content type");
    HttpsResponse response;
    response.body = c.body;
    // A null content type leaves the header list empty, which is a different case from a header
    // whose charset is empty.
    if (c.content_type) response.headers = {{"content-type", c.content_type}};
    EXPECT_EQ(decode_body_text(response), c.text);
  }
}

// ---- Xbox Live and XSTS ----

TEST_F(ChainTest, XboxLiveRequestAsSent) {
  fake_.server.enqueue("POST", "/user/authenticate",
                       json_response(200, test::xbox_json("xbl-tok", "hash1")));
  // The ticket mixes characters that JSON leaves alone (`=`, `+`, `/`) with a quote that it must
  // escape. In the expected body only the quote gains a backslash.
  auto xbl = run_async(auth_with_xbox_live(client(), settings(), "t=EwA+/ms\"tok"));
  ASSERT_TRUE(xbl.has_value()) << xbl.error().message();
  EXPECT_EQ(xbl->data.token, "xbl-tok");
  EXPECT_EQ(xbl->data.user_hash, "hash1");

  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/user/authenticate");
  // The body is compared as text, so the order of the keys and the absence of spaces are checked
  // along with the values.
  EXPECT_EQ(seen[0].body,
            R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"t=EwA+/ms\"tok",)"
            R"("SiteName":"user.auth.xboxlive.com"},"RelyingParty":"http://auth.xboxlive.com",)"
            R"("TokenType":"JWT"})");
  EXPECT_EQ(sent_headers(seen[0]), (HeaderList{{"Content-Type", "application/json"},
                                               {"Accept", "application/json"},
                                               {"x-xbl-contract-version", "1"}}));
}

TEST_F(ChainTest, XboxLiveAnswers) {
  struct Case {
    std::string answer;
    std::uint64_t expires_at;  // when it succeeds
    std::string user_hash;     // empty: fails
    std::string error;         // exact message, or a prefix ending in "…"
  };
  const std::string url = fake_.url("/user/authenticate");
  const std::string claims = R"(,"Token":"t","DisplayClaims":)";
  // Inserts the display claims as raw JSON, so rows can leave out the list, empty it or give a
  // claim the wrong type.
  auto with_claims = [&](const std::string& not_after, const std::string& display_claims) {
    return R"({"IssueInstant":"x","NotAfter":")" + not_after + "\"" + claims + display_claims + "}";
  };
  // The first three rows name the same instant, 03:04:05 UTC: 05:34:05 at +02:30 and 23:04:05 the
  // day before at -04:00 both come to 1704164645. The fractions .1234567 and .9 are cut off, not
  // rounded. When there are several users, the hash of the first is taken.
  const Case cases[] = {
      {test::xbox_json("t", "h", "2024-01-02T03:04:05.1234567Z"), 1704164645, "h", ""},
      {test::xbox_json("t", "h", "2024-01-02T05:34:05.9+02:30"), 1704164645, "h", ""},
      {test::xbox_json("t", "h", "2024-01-01T23:04:05-04:00"), 1704164645, "h", ""},
      {with_claims("2024-01-02T03:04:05Z", R"({"xui":[{"uhs":"first"},{"uhs":"second"}]})"),
       1704164645, "first", ""},
      {test::xbox_json("t", "h", "tomorrow"), 0, "",
       "Invalid expiry date: tomorrow: input contains invalid characters"},
      {test::xbox_json("t", "h", "2024-01-02T03:04:05"), 0, "",
       "Invalid expiry date: 2024-01-02T03:04:05: premature end of input"},
      {test::xbox_json("t", "h", "2024-02-30T03:04:05Z"), 0, "",
       "Invalid expiry date: 2024-02-30T03:04:05Z: input is out of range"},
      {with_claims("2024-01-02T03:04:05Z", R"({})"), 0, "",
       "Missing user hash in Xbox Live answer"},
      {with_claims("2024-01-02T03:04:05Z", R"({"xui":[]})"), 0, "",
       "Missing user hash in Xbox Live answer"},
      {with_claims("2024-01-02T03:04:05Z", R"({"xui":[{"gtg":"g"}]})"), 0, "",
       "Missing user hash in Xbox Live answer"},
      {with_claims("2024-01-02T03:04:05Z", R"({"xui":[{"uhs":7}]})"), 0, "",
       "Http error: error decoding response body from " + url + ": invalid type: integer `7`…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    fake_.server.enqueue("POST", "/user/authenticate", json_response(200, c.answer));
    // No clock is passed, because this expiry is an absolute time taken from `NotAfter` and not a
    // lifetime counted from receipt.
    auto xbl = run_async(auth_with_xbox_live(client(), settings(), "ms"));
    // The error column picks the branch: empty means success, a trailing ellipsis means a prefix
    // match, and anything else must match exactly.
    if (c.error.empty()) {
      ASSERT_TRUE(xbl.has_value()) << xbl.error().message();
      EXPECT_EQ(xbl->expires_at, c.expires_at);
      EXPECT_EQ(xbl->data.user_hash, c.user_hash);
    } else if (c.error.ends_with("…")) {
      ASSERT_FALSE(xbl.has_value());
      // The ellipsis is one character but three bytes in UTF-8, hence the 3 removed before the
      // prefix is compared.
      EXPECT_TRUE(xbl.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << xbl.error().message();
    } else {
      ASSERT_FALSE(xbl.has_value());
      EXPECT_EQ(xbl.error().message(), c.error);
    }
  }
}

TEST_F(ChainTest, XstsRequestAsSentWithoutContractVersion) {
  fake_.server.enqueue("POST", "/xsts/authorize",
                       json_response(200, test::xbox_json("xsts-tok", "hash1")));
  auto xsts = run_async(obtain_xsts_for_minecraft(client(), settings(), "xbl-tok"));
  ASSERT_TRUE(xsts.has_value()) << xsts.error().message();
  // The result is the bare token, without expiry or user hash. The hash needed for the login comes
  // from the Xbox Live step.
  EXPECT_EQ(*xsts, "xsts-tok");

  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/xsts/authorize");
  EXPECT_EQ(seen[0].body, R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["xbl-tok"]},)"
                          R"("RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
  EXPECT_EQ(sent_headers(seen[0]),
            (HeaderList{{"Accept", "application/json"}, {"Content-Type", "application/json"}}));
}

// ---- Minecraft ----

TEST_F(ChainTest, LoginRequestAsSentAndExpiryFromReceipt) {
  fake_.server.enqueue("POST", "/authentication/login_with_xbox",
                       json_response(200, test::login_json("mc-tok", 86400)));
  auto mca = run_async(
      auth_with_minecraft(client(), settings(), "hash1", "xsts-tok", clock_.time_source()));
  ASSERT_TRUE(mca.has_value()) << mca.error().message();
  // The answer states only a lifetime, so the expiry is the clock's time plus 86400 seconds.
  EXPECT_EQ(mca->expires_at, static_cast<std::uint64_t>(kNow) + 86400);
  EXPECT_EQ(mca->data.access_token, "mc-tok");
  EXPECT_TRUE(mca->data.roles.empty());

  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/authentication/login_with_xbox");
  // The user hash stands before the semicolon and the XSTS token after it; swapping the two
  // arguments of the call would show up here.
  EXPECT_EQ(seen[0].body, R"({"identityToken":"XBL3.0 x=hash1;xsts-tok"})");
  EXPECT_EQ(sent_headers(seen[0]),
            (HeaderList{{"Accept", "application/json"}, {"Content-Type", "application/json"}}));
}

TEST_F(ChainTest, ProfileRequestCarriesBearerWithOneSpace) {
  fake_.server.enqueue("GET", "/minecraft/profile",
                       json_response(200, test::profile_json(kProfileId, "Alex")));
  auto profile = run_async(get_profile(client(), settings(), "mc-tok"));
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(profile->name, "Alex");
  EXPECT_EQ(profile->id.simple(), kProfileId);
  ASSERT_EQ(profile->skins.size(), 1u);
  // A skin is a generic JSON value and not a record with fixed fields, hence the lookup by key.
  EXPECT_EQ(profile->skins[0].at("state"), "ACTIVE");

  auto seen = fake_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(sent_headers(seen[0]), (HeaderList{{"Authorization", "Bearer mc-tok"}}));
}

TEST_F(ChainTest, WholeChainPassesTokensAlong) {
  fake_.script_chain(kProfileId, "mc-new");
  auto minecraft =
      run_async(get_minecraft_token(client(), settings(), "ms-at", clock_.time_source()));
  ASSERT_TRUE(minecraft.has_value()) << minecraft.error().message();
  EXPECT_EQ(minecraft->minecraft_access_token, "mc-new");
  // The same token is kept twice, once at the top level and once inside the login record with its
  // expiry, and the two must agree.
  EXPECT_EQ(minecraft->mca.data.access_token, "mc-new");
  EXPECT_EQ(minecraft->xbl.data, (XboxLiveAuth{"xbl-new", "uhs-new"}));

  auto seen = fake_.server.requests();
  // One request per step, in the order Xbox Live, XSTS, login. Each body must hold what the step
  // before it returned: `ms-at` goes in, `xbl-new` goes to XSTS, and `xsts-new` is joined with the
  // hash `uhs-new` from the first answer.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].body.find(R"("RpsTicket":"ms-at")"), std::string::npos);
  EXPECT_NE(seen[1].body.find(R"("UserTokens":["xbl-new"])"), std::string::npos);
  EXPECT_EQ(seen[2].body, R"({"identityToken":"XBL3.0 x=uhs-new;xsts-new"})");
}

}  // namespace
}  // namespace varnhold
