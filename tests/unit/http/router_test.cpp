/*
 * Sends requests through routers in-process and checks the responses that come back. Each test
 * builds a Router, turns it into a single Handler with into_handler and runs that handler through
 * call, so no socket is involved. The parameterised cases use one table, where a protected group
 * and a public group are merged, nested under /api and wrapped in a layer that sets the security
 * headers. The remaining tests each check one rule on a small router of their own, or on a bare
 * response: extensions, layer order, header replacement and the route index written to a request.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/security_headers.hpp"
#include "request_helpers.hpp"

namespace varnhold::http {
namespace {

using test::call;
using verb = bhttp::verb;
namespace asio = boost::asio;

// Goes both into the layer under test and into the expected policy. It also appears written out in
// the literal policy of ApplyReplacesEveryEarlierValue, so the two have to change together.
constexpr std::string_view kOrigin = "https://avatars.example";

// Put into request.extensions by fake_auth and looked up there by its type.
struct FakeUser {
  std::string name;
};

// The coroutine reads `body` through the lambda object, not from a copy of its own, so the Handler
// has to outlive the awaitable it returned.
Handler answer(std::string body) {
  return [body](Request&) -> asio::awaitable<Response> {
    co_return text_response(bhttp::status::ok, body);
  };
}

// Stands in for the authentication layer: a fixed bearer token, else 401.
asio::awaitable<Response> fake_auth(Request& request, const Handler& next) {
  // A missing field reads as an empty string, so a request without credentials fails here just
  // like one with a wrong token. `next` is not run, which is why the 401 comes before the group's
  // method check.
  if (request.message[bhttp::field::authorization] != "Bearer good") {
    co_return make_response(bhttp::status::unauthorized);
  }
  // Inserted before `next` runs, so that the handler further in can find it.
  request.extensions.insert(FakeUser{"alice"});
  co_return co_await next(request);
}

// fake_auth is added to the protected group before the merge, so it guards that group's routes and
// leaves /api/login open. The headers layer sits on the root, so the 401, 404 and 405 answers pass
// through it as well.
Handler table() {
  Router protected_group;
  protected_group.get("/get_users", answer("users"))
      .post("/logout", answer("logout"))
      .del("/remove_user", answer("removed"))
      .get("/cached",
           [](Request&) -> asio::awaitable<Response> {
             // Leaves two Cache-Control fields, as insert adds a second one beside the value from
             // set. The case for /api/cached then expects a single no-store, which shows that both
             // were replaced.
             Response response = text_response(bhttp::status::ok, "cached");
             response.set(bhttp::field::cache_control, "max-age=3600");
             response.insert(bhttp::field::cache_control, "public");
             co_return response;
           })
      .layer(fake_auth);
  Router public_group;
  public_group.post("/login", answer("login"));
  Router root;
  // Merging first puts both groups under one prefix: "/login" and "/get_users" become "/api/login"
  // and "/api/get_users".
  root.nest("/api", std::move(public_group.merge(std::move(protected_group))));
  // Echoes the path, so that an expected body such as "fallback /api/nothing" proves which handler
  // answered and what path it saw.
  root.fallback([](Request& request) -> asio::awaitable<Response> {
        co_return text_response(bhttp::status::not_found,
                                "fallback " + std::string(request.path()));
      })
      .layer(security_headers(kOrigin));
  return root.into_handler();
}

// An `allow` of nullopt means that the header must be absent, not merely empty.
struct RouteCase {
  verb method;
  std::string target;
  bool credentials;
  unsigned status;
  std::string body;
  std::optional<std::string> allow;
};

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, AnswersWithStatusBodyAndSecurityHeaders) {
  const RouteCase& c = GetParam();
  const Handler handler = table();
  Request request = test::make_request(c.method, c.target);
  if (c.credentials) request.message.set(bhttp::field::authorization, "Bearer good");
  const Response response = call(handler, request);

  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response.body(), c.body);
  if (c.allow) {
    EXPECT_EQ(response[bhttp::field::allow], *c.allow);
  } else {
    // Counted, because reading an absent field gives an empty string and would look the same as an
    // empty header.
    EXPECT_EQ(response.count(bhttp::field::allow), 0u);
  }
  // The count comes with the value because operator[] returns only the first match: a second
  // Cache-Control field would otherwise go unnoticed.
  EXPECT_EQ(response.count(bhttp::field::cache_control), 1u);
  EXPECT_EQ(response[bhttp::field::cache_control], "no-store");
  EXPECT_EQ(response["content-security-policy"], content_security_policy(kOrigin));
  EXPECT_EQ(response["x-content-type-options"], "nosniff");
  EXPECT_EQ(response["referrer-policy"], "no-referrer");
  EXPECT_EQ(response["permissions-policy"], "camera=(), microphone=(), geolocation=()");
}

// POST on /api/get_users shows the order of the checks: 401 without credentials, 405 once they are
// right. Its Allow is "GET,HEAD" although only get was registered, since a GET route answers HEAD
// too.
INSTANTIATE_TEST_SUITE_P(
    Router, RouteTable,
    ::testing::Values(
        // The authentication layer answers before the method check of its group.
        RouteCase{verb::get, "/api/get_users", false, 401, "", std::nullopt},
        RouteCase{verb::post, "/api/get_users", false, 401, "", std::nullopt},
        RouteCase{verb::post, "/api/get_users", true, 405, "", "GET,HEAD"},
        RouteCase{verb::get, "/api/get_users", true, 200, "users", std::nullopt},
        RouteCase{verb::get, "/api/get_users?x=1", true, 200, "users", std::nullopt},
        // HEAD runs the GET handler; the connection drops the body.
        RouteCase{verb::head, "/api/get_users", true, 200, "users", std::nullopt},
        RouteCase{verb::head, "/api/get_users", false, 401, "", std::nullopt},
        RouteCase{verb::head, "/api/logout", true, 405, "", "POST"},
        RouteCase{verb::get, "/api/remove_user", true, 405, "", "DELETE"},
        RouteCase{verb::delete_, "/api/remove_user", true, 200, "removed", std::nullopt},
        RouteCase{verb::put, "/api/logout", false, 401, "", std::nullopt},
        // A handler's own cache-control is replaced, not joined.
        RouteCase{verb::get, "/api/cached", true, 200, "cached", std::nullopt},
        // The public route is outside the authentication layer.
        RouteCase{verb::post, "/api/login", false, 200, "login", std::nullopt},
        RouteCase{verb::get, "/api/login", false, 405, "", "POST"},
        // Paths in no group, also under /api, reach the fallback unauthenticated;
        // matching is exact on the raw path.
        RouteCase{verb::get, "/api/nothing", false, 404, "fallback /api/nothing", std::nullopt},
        RouteCase{verb::get, "/api/get_users/", false, 404, "fallback /api/get_users/",
                  std::nullopt},
        RouteCase{verb::get, "/api/%67et_users", false, 404, "fallback /api/%67et_users",
                  std::nullopt},
        RouteCase{verb::get, "/api", false, 404, "fallback /api", std::nullopt},
        RouteCase{verb::get, "/get_users", false, 404, "fallback /get_users", std::nullopt},
        RouteCase{verb::post, "/", false, 404, "fallback /", std::nullopt}));

TEST(Router, LayerSeesTheRequestAndTheHandlerSeesItsExtensions) {
  Router group;
  group
      .get("/me",
           [](Request& request) -> asio::awaitable<Response> {
             // The null check turns a lost extension into the body "none", which fails the
             // comparison instead of crashing the test.
             const FakeUser* user = request.extensions.get<FakeUser>();
             co_return text_response(bhttp::status::ok, user ? user->name : "none");
           })
      .layer(fake_auth);
  const Handler handler = group.into_handler();
  const Response response = call(handler, verb::get, "/me", {{"authorization", "Bearer good"}});
  EXPECT_EQ(response.body(), "alice");
}

TEST(Router, DefaultFallbackIsAnEmpty404) {
  Router router;
  router.get("/x", answer("x"));
  // The temporary handler lives until the end of this statement, and call has run the coroutine to
  // its end by then.
  const Response response = call(router.into_handler(), verb::get, "/y");
  EXPECT_EQ(response.result(), bhttp::status::not_found);
  EXPECT_EQ(response.body(), "");
}

TEST(Router, LayersRunOutsideInInTheOrderAdded) {
  std::vector<std::string> trace;
  // Each layer notes its name on the way in, before it runs `next`, so `trace` holds the order of
  // entry. The layers refer to `trace`, which therefore has to outlive the router and its handler.
  auto mark = [&trace](std::string name) -> Layer {
    return [&trace, name](Request& request, const Handler& next) -> asio::awaitable<Response> {
      trace.push_back(name);
      co_return co_await next(request);
    };
  };
  Router router;
  router.get("/x", answer("x")).layer(mark("inner")).layer(mark("outer"));
  call(router.into_handler(), verb::get, "/x");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
}

TEST(SecurityHeaders, ApplyReplacesEveryEarlierValue) {
  Response response = make_response(bhttp::status::switching_protocols);
  response.insert("x-content-type-options", "sniff");
  response.insert("x-content-type-options", "other");
  response.insert(bhttp::field::cache_control, "public");
  apply_security_headers(response, content_security_policy(kOrigin));
  EXPECT_EQ(response.count("x-content-type-options"), 1u);
  EXPECT_EQ(response["x-content-type-options"], "nosniff");
  EXPECT_EQ(response.count(bhttp::field::cache_control), 1u);
  // The policy is spelled out in full here, while the route table compares with what
  // content_security_policy returns. A change of policy shows up in this literal.
  EXPECT_EQ(response["content-security-policy"],
            "default-src 'self'; img-src 'self' https://avatars.example; connect-src 'self'; "
            "style-src 'self'; script-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
            "form-action 'self'");
}

// The metrics label answers by the route's template: each request carries
// the index of its path among route_templates, the fallback's being 0, and a
// path in two groups keeps one index (the first group's).
TEST(Router, RequestsCarryTheIndexOfTheirRouteTemplate) {
  Router first;
  // The requests below carry no credentials, so fake_auth answers /api/a with 401. The index is
  // expected all the same, so it must be set even when a layer stops the request.
  first.get("/a", answer("a")).post("/b", answer("b")).layer(fake_auth);
  Router second;
  second.get("/b", answer("b twice")).get("/c", answer("c"));
  Router root;
  root.nest("/api", std::move(first.merge(std::move(second))));
  root.fallback(answer("fallback"));
  const std::vector<std::string> templates = root.route_templates("static");
  EXPECT_EQ(templates, (std::vector<std::string>{"static", "/api/a", "/api/b", "/api/c"}));
  const Handler handler = root.into_handler();
  struct Case {
    verb method;
    const char* target;
    std::string expected;
  };
  // Only the path picks the index. DELETE on /api/c has no handler and still maps to /api/c, a
  // query changes nothing, and the trailing slash in /api/a/ leads to the fallback.
  const std::vector<Case> cases = {
      {verb::get, "/api/a", "/api/a"},     {verb::get, "/api/a?x=1", "/api/a"},
      {verb::post, "/api/b", "/api/b"},    {verb::get, "/api/b", "/api/b"},
      {verb::delete_, "/api/c", "/api/c"}, {verb::get, "/api/c", "/api/c"},
      {verb::get, "/api/d", "static"},     {verb::get, "/", "static"},
      {verb::get, "/api/a/", "static"},
  };
  for (const Case& c : cases) {
    Request request = test::make_request(c.method, c.target);
    // Outside the four templates, so a request whose index was never written fails the range
    // check, which also guards the subscript after it.
    request.route = 99;
    call(handler, request);
    ASSERT_LT(request.route, templates.size()) << c.target;
    EXPECT_EQ(templates[request.route], c.expected) << c.target;
  }
}

}  // namespace
}  // namespace varnhold::http
