// Every protected route against every way of presenting (or failing to
// present) credentials, over HTTP/1.1 and h2c.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_record.hpp"
#include "app/activity_handler.hpp"
#include "integration/app/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {
namespace {

using namespace std::chrono_literals;

// Who the request is served as; `nobody` means 401.
enum class Who { nobody, admin, bob };

struct Route {
  std::string method;
  std::string target;
  std::string body;
  unsigned as_admin;
  unsigned as_bob;
  // For both callers over h2c, when it differs there.
  std::optional<unsigned> over_h2 = std::nullopt;
};

const std::string other_account = "00000000000000000000000000000001";

// Every route behind the layer (src/app/routes.cpp), with requests chosen so
// that no answer changes the state the next cell sees. The fixture has no
// HTTPS client, so what would go out to the Minecraft or Microsoft services
// stops at 500 after the caller has been admitted.
const std::vector<Route> routes = {
    {"GET", "/api/get_accounts", "", 200, 200},
    {"DELETE", "/api/remove_account?uuid=00000000000000000000000000000001", "", 404, 403},
    {"GET", "/api/get_users", "", 200, 403},
    {"GET", "/api/get_user?name=admin", "", 200, 403},
    {"POST", "/api/add_user", R"({"username":"newcomer"})", 400, 403},
    {"DELETE", "/api/remove_user?name=nobody", "", 404, 403},
    {"GET", "/api/session", "", 200, 200},
    {"POST", "/api/logout", "", 204, 204},
    // Not an upgrade: refused by the WebSocket checks, which only an admitted caller reaches.
    {"GET", "/api/authenticate?uuid=" + bob_account + "&server_id=abc", "", 400, 400, 405},
    {"POST", "/api/certificates?uuid=" + other_account, "", 500, 404},
    {"POST", "/api/add_account", "{}", 500, 403},
    {"GET", "/api/sign_ins", "", 200, 403},
    // Everyone reads the record (each their own part of it); bad parameters
    // are refused only once the caller is known.
    {"GET", "/api/activity", "", 200, 200},
    {"GET", "/api/activity?kind=join&account=" + bob_account, "", 200, 200},
    {"GET", "/api/activity?limit=0", "", 422, 422},
};

struct AuthCase {
  std::string name;
  // Builds the credentials at the moment of the request (sessions are fresh
  // for every cell because logout removes them).
  std::function<Headers(TestApp&)> credentials;
  Who who;
};

const std::string unknown_key = "Unknown" + std::string(33, 'u');

const std::vector<AuthCase> auth_cases = {
    {"no credentials", [](TestApp&) { return Headers{}; }, Who::nobody},
    {"other scheme, valid cookie",
     [](TestApp& app) {
       return Headers{{"Authorization", "Basic YWRtaW46cGFzcw=="},
                      cookie(app.session_for("admin"))};
     },
     Who::nobody},
    {"empty Authorization, valid cookie",
     [](TestApp& app) {
       return Headers{{"Authorization", ""}, cookie(app.session_for("admin"))};
     },
     Who::nobody},
    {"lower-case bearer, valid cookie",
     [](TestApp& app) {
       return Headers{{"Authorization", "bearer " + admin_key}, cookie(app.session_for("admin"))};
     },
     Who::nobody},
    {"31-byte token, valid cookie",
     [](TestApp& app) {
       return Headers{bearer(admin_key.substr(0, 31)), cookie(app.session_for("admin"))};
     },
     Who::nobody},
    {"257-byte token, valid cookie",
     [](TestApp& app) {
       return Headers{bearer(admin_key + std::string(217, 'a')), cookie(app.session_for("admin"))};
     },
     Who::nobody},
    {"unknown key", [](TestApp&) { return Headers{bearer(unknown_key)}; }, Who::nobody},
    {"wrong key, valid cookie",
     [](TestApp& app) {
       return Headers{bearer(unknown_key), cookie(app.session_for("admin"))};
     },
     Who::nobody},
    {"non-ASCII byte in Authorization, valid cookie",
     [](TestApp& app) {
       return Headers{{"Authorization", "Bearer " + admin_key + "\xC3\xA9"},
                      cookie(app.session_for("bob"))};
     },
     Who::bob},
    {"valid key, another user's cookie",
     [](TestApp& app) {
       return Headers{bearer(bob_key), cookie(app.session_for("admin"))};
     },
     Who::bob},
    {"expired session",
     [](TestApp& app) {
       auto token = app.session_for("admin");
       app.advance(86400s);
       return Headers{cookie(token)};
     },
     Who::nobody},
    {"session of a removed user",
     [](TestApp& app) { return Headers{cookie(app.session_for("ghost"))}; }, Who::nobody},
    {"unknown session token",
     [](TestApp&) { return Headers{cookie("NoSuchSession" + std::string(35, 'x'))}; }, Who::nobody},
    {"non-administrator key", [](TestApp&) { return Headers{bearer(bob_key)}; }, Who::bob},
    {"administrator key", [](TestApp&) { return Headers{bearer(admin_key)}; }, Who::admin},
    {"administrator session",
     [](TestApp& app) { return Headers{cookie(app.session_for("admin"))}; }, Who::admin},
};

// The route table with the activity record on, so that its route is there.
std::function<void(AppState&)> with_record(const TempDir& dir) {
  return [&dir](AppState& state) {
    wire_events(
        state, std::make_shared<ActivityRecord>(ActivityOptions{.path = dir / "activity.sqlite3"}));
  };
}

void run_matrix(Proto proto) {
  TempDir record_dir;
  TestApp app(default_users(), {}, with_record(record_dir));
  for (const Route& route : routes) {
    for (const AuthCase& c : auth_cases) {
      SCOPED_TRACE(proto_name(proto) + " " + route.method + " " + route.target + " / " + c.name);
      auto response =
          app.send(proto, request(route.method, route.target, c.credentials(app), route.body));
      unsigned expected = c.who == Who::nobody  ? 401
                          : c.who == Who::admin ? route.as_admin
                                                : route.as_bob;
      if (expected != 401 && proto == Proto::h2 && route.over_h2) expected = *route.over_h2;
      EXPECT_EQ(response.status, expected);
      expect_security_headers(response, app.csp());
      if (expected == 401) {
        EXPECT_EQ(response.body, "");
        EXPECT_FALSE(response.header("www-authenticate"));
      }
      if (route.target == "/api/session" && expected == 200) {
        std::string who = c.who == Who::admin ? "admin" : "bob";
        EXPECT_TRUE(response.body.starts_with(R"({"username":")" + who + "\"")) << response.body;
      }
    }
  }
}

TEST(AuthMatrix, OverHttp1) {
  run_matrix(Proto::h1);
}

TEST(AuthMatrix, OverH2c) {
  run_matrix(Proto::h2);
}

// The method check sits inside the layer: a stranger learns nothing, not even
// which methods a protected path takes.
TEST(AuthMatrix, WrongMethodIs401BeforeAnd405AfterAuthentication) {
  TestApp app;
  auto anonymous = app.send(request("POST", "/api/get_users"));
  EXPECT_EQ(anonymous.status, 401u);
  auto known = app.send(request("POST", "/api/get_users", {bearer(admin_key)}));
  EXPECT_EQ(known.status, 405u);
  EXPECT_EQ(known.header("allow"), "GET,HEAD");
  expect_security_headers(known, app.csp());
  EXPECT_EQ(app.send(request("GET", "/api/login")).status, 405u);
}

TEST(AuthMatrix, TheRecordsRouteTakesOnlyGet) {
  TempDir record_dir;
  TestApp app(default_users(), {}, with_record(record_dir));
  EXPECT_EQ(app.send(request("POST", "/api/activity")).status, 401u);
  auto known = app.send(request("POST", "/api/activity", {bearer(bob_key)}));
  EXPECT_EQ(known.status, 405u);
  EXPECT_EQ(known.header("allow"), "GET,HEAD");
}

// Without the record the path is the static fallback's, as before it existed.
TEST(AuthMatrix, WithoutTheRecordThePathIsNoRoute) {
  TestApp app;
  EXPECT_EQ(app.send(request("GET", "/api/activity")).status, 404u);
  EXPECT_EQ(app.send(request("GET", "/api/activity", {bearer(admin_key)})).status, 404u);
}

}  // namespace
}  // namespace varnhold::test
