// POST /api/login, POST /api/logout, GET /api/session and the session lifetime.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "integration/app/app_fixture.hpp"

namespace varnhold::test {
namespace {

using namespace std::chrono_literals;

// The key is pasted into the JSON text without escaping, so it must hold no quote or backslash.
ClientRequest login_request(const std::string& key) {
  return request("POST", "/api/login", {}, R"({"api_key":")" + key + "\"}");
}

// Logs in over the API and returns the session token from the cookie. The status check doesn't
// stop the test, and ASSERT_* can't be used in a function that returns a value, so a missing
// cookie ends the test by throwing.
std::string login(TestApp& app, const std::string& key) {
  auto response = app.send(login_request(key));
  EXPECT_EQ(response.status, 200u);
  auto token = session_token_of(response);
  if (!token) throw std::runtime_error("login set no session cookie");
  return *token;
}

TEST(Login, AnswersThePublicUserAndASessionCookie) {
  for (Proto proto : {Proto::h1, Proto::h2}) {
    SCOPED_TRACE(proto_name(proto));
    // A new app for each protocol, so the count of two sessions below holds in both passes.
    TestApp app;
    // regex_match must cover the whole header, so an extra, missing or reordered attribute fails.
    // Max-Age is 24 * 3600 = 86400 seconds.
    const std::regex set_cookie(
        "varnhold_session=[A-Za-z0-9]{48}; Max-Age=86400; Path=/api; HttpOnly; Secure; "
        "SameSite=Strict");

    auto admin = app.send(proto, login_request(admin_key));
    EXPECT_EQ(admin.status, 200u);
    EXPECT_EQ(admin.header("content-type"), "application/json");
    EXPECT_EQ(admin.body, R"({"username":"admin","uuids":[],"admin":true})");
    EXPECT_TRUE(std::regex_match(admin.header("set-cookie").value_or(""), set_cookie));
    expect_security_headers(admin, app.csp());

    auto bob = app.send(proto, login_request(bob_key));
    EXPECT_EQ(bob.body, R"({"username":"bob","uuids":[")" + bob_account + R"("],"admin":false})");
    EXPECT_EQ(app.state().sessions->size(), 2u);

    // The cookie is what the web interface sends back.
    auto token = session_token_of(bob);
    // Stops here if there is no token, because the next line dereferences it.
    ASSERT_TRUE(token);
    // Only the cookie identifies the caller here, and the answer must equal the login body byte
    // for byte.
    auto session = app.send(proto, request("GET", "/api/session", {cookie(*token)}));
    EXPECT_EQ(session.status, 200u);
    EXPECT_EQ(session.body, bob.body);
  }
}

TEST(Login, RefusalsCreateNoSession) {
  // An empty body_prefix matches any body, which is why the loop checks separately that a 401 has
  // an empty one.
  struct Row {
    std::string name;
    ClientRequest req;
    unsigned status;
    std::string body_prefix;
  };
  // The key rows vary length and content: 257 bytes is the 40-byte admin key plus 217 letters, and
  // the unknown key has 7 + 33 = 40 bytes, the length of a real one. The text/plain row builds its
  // ClientRequest directly so that it can set its own content type.
  const std::vector<Row> rows = {
      {"31-byte prefix of a real key", login_request(admin_key.substr(0, 31)), 401, ""},
      {"257-byte key", login_request(admin_key + std::string(217, 'a')), 401, ""},
      {"unknown key", login_request("Unknown" + std::string(33, 'u')), 401, ""},
      {"not declared as JSON",
       ClientRequest("POST", "/api/login", R"({"api_key":")" + admin_key + "\"}",
                     {{"Content-Type", "text/plain"}}),
       415, "Expected request with `Content-Type: application/json`"},
      {"no api_key", request("POST", "/api/login", {}, R"({"key":"x"})"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"not JSON", request("POST", "/api/login", {}, "{"), 400,
       "Failed to parse the request body as JSON: "},
      {"api_key twice",
       request("POST", "/api/login", {},
               R"({"api_key":")" + admin_key + R"(","api_key":")" + admin_key + "\"}"),
       422, "Failed to deserialize the JSON body into the target type: duplicate field `api_key`"},
  };
  // One app serves all rows, so the session count after the loop covers every refusal at once.
  TestApp app;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = app.send(row.req);
    EXPECT_EQ(response.status, row.status);
    EXPECT_TRUE(response.body.starts_with(row.body_prefix)) << response.body;
    if (row.status == 401) {
      EXPECT_EQ(response.body, "");
    }
    EXPECT_FALSE(response.header("set-cookie"));
    expect_security_headers(response, app.csp());
  }
  EXPECT_EQ(app.state().sessions->size(), 0u);
}

// Members other than api_key are ignored, also when they repeat.
TEST(Login, IgnoresOtherMembersEvenRepeated) {
  TestApp app;
  // The first body repeats a member after the key; the second repeats one inside a nested object
  // and another on both sides of the key.
  for (const std::string& body :
       {R"({"api_key":")" + admin_key + R"(","x":1,"x":2})",
        R"({"x":{"y":1,"y":2},"api_key":")" + admin_key + R"(","x":[]})"}) {
    SCOPED_TRACE(body);
    auto response = app.send(request("POST", "/api/login", {}, body));
    EXPECT_EQ(response.status, 200u) << response.body;
    EXPECT_EQ(response.body, R"({"username":"admin","uuids":[],"admin":true})");
    EXPECT_TRUE(response.header("set-cookie"));
  }
  // Both logins used the same key, and each still got a session of its own.
  EXPECT_EQ(app.state().sessions->size(), 2u);
}

TEST(Logout, EndsOnlyItsOwnSessionAndAlwaysClearsTheCookie) {
  TestApp app;
  // Browsers replace a stored cookie only when name and path match, so Path must be the same as at
  // login; Max-Age=0 makes it expire at once.
  const std::string clearing =
      "varnhold_session=; Max-Age=0; Path=/api; HttpOnly; Secure; SameSite=Strict";
  std::string first = login(app, admin_key);
  std::string second = login(app, admin_key);
  // If both logins shared a token, the checks below could not tell ending one session from ending
  // both.
  ASSERT_NE(first, second);

  auto out = app.send(request("POST", "/api/logout", {cookie(first)}));
  EXPECT_EQ(out.status, 204u);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.header("set-cookie"), clearing);
  expect_security_headers(out, app.csp());
  EXPECT_EQ(app.send(request("GET", "/api/session", {cookie(first)})).status, 401u);
  EXPECT_EQ(app.send(request("GET", "/api/session", {cookie(second)})).status, 200u);

  // With an API key and no cookie, or with a cookie naming no session: the
  // same answer, and the table is left alone.
  for (Headers headers : {Headers{bearer(bob_key)},
                          Headers{bearer(bob_key), cookie("NoSuch" + std::string(42, 'x'))}}) {
    // The made-up token has 6 + 42 = 48 characters, the length of a real one, so it fails for
    // being unknown and not for its shape. The one session counted below is `second`, still open
    // from above.
    auto by_key = app.send(Proto::h2, request("POST", "/api/logout", headers));
    EXPECT_EQ(by_key.status, 204u);
    EXPECT_EQ(by_key.header("set-cookie"), clearing);
    EXPECT_EQ(app.state().sessions->size(), 1u);
  }
}

// There is no login here, so no session exists and the key alone must yield the same body that a
// login answers.
TEST(Session, ApiKeyAloneIdentifiesTheCaller) {
  TestApp app;
  auto response = app.send(Proto::h2, request("GET", "/api/session", {bearer(bob_key)}));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body,
            R"({"username":"bob","uuids":[")" + bob_account + R"("],"admin":false})");
}

TEST(Session, LastsExactly24HoursAndIsRemovedWhenPresentedLate) {
  TestApp app;
  std::string token = login(app, bob_key);
  // One second short of 86400 the session still works. The request made at this point must not
  // extend it, since one more second ends it.
  app.advance(86399s);
  EXPECT_EQ(app.send(request("GET", "/api/session", {cookie(token)})).status, 200u);
  EXPECT_TRUE(app.state().sessions->find(token));
  app.advance(1s);
  EXPECT_EQ(app.send(request("GET", "/api/session", {cookie(token)})).status, 401u);
  // Looked up after the refused request, because presenting the late cookie is what drops the
  // entry.
  EXPECT_FALSE(app.state().sessions->find(token));
}

TEST(Session, NextLoginPurgesExpiredSessionsOfEveryone) {
  TestApp app;
  login(app, bob_key);
  login(app, admin_key);
  // Both sessions reach exactly 86400 seconds, the age at which they no longer count. The admin's
  // new login must clear bob's as well, leaving only the fresh one.
  app.advance(86400s);
  std::string fresh = login(app, admin_key);
  EXPECT_EQ(app.state().sessions->size(), 1u);
  EXPECT_TRUE(app.state().sessions->find(fresh));
}

TEST(Session, OfAUserThatNoLongerExistsIsRefusedButKept) {
  TestApp app;
  // The session is made directly, since no login could produce one for a user that isn't
  // configured. Unlike an expired session, it stays in the table after the 401.
  std::string token = app.session_for("ghost");
  EXPECT_EQ(app.send(request("GET", "/api/session", {cookie(token)})).status, 401u);
  EXPECT_TRUE(app.state().sessions->find(token));
}

TEST(Session, CookieAmongOthersIsFound) {
  TestApp app;
  std::string token = login(app, bob_key);
  // A match on the name's beginning would pick `varnhold_sessionx` and its value zzz. The double
  // space before the right cookie and the space after its value must not become part of the name
  // or the token.
  auto response =
      app.send(request("GET", "/api/session",
                       {{"Cookie", "theme=dark; varnhold_sessionx=zzz;  varnhold_session=" + token +
                                       " ; lang=en"}}));
  EXPECT_EQ(response.status, 200u);
}

}  // namespace
}  // namespace varnhold::test
