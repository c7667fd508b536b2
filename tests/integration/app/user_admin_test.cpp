// GET /api/get_users, GET /api/get_user, POST /api/add_user, DELETE /api/remove_user.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/app/app_fixture.hpp"

namespace varnhold::test {
namespace {

namespace fs = std::filesystem;

// Sends user-administration requests to a TestApp whose user list starts as admin and bob, and
// checks each outcome in several places: the response, the users file, the name listing, and
// whether keys and sessions still work. The small helpers each send one request, so a test reads
// as a series of changes followed by probes. Refusal tests take a copy of the users file first and
// compare it afterwards, while success tests check that only the intended keys and sessions
// stopped working. Every test builds its own TestApp.
ClientResponse add_user(TestApp& app, const std::string& body, const std::string& key = admin_key) {
  return app.send(request("POST", "/api/add_user", {bearer(key)}, body));
}

// The name goes into the query as it stands, so pass only names that need no percent-encoding. An
// empty name sends `name=`, which is not the same case as leaving the parameter out.
ClientResponse get_user(TestApp& app, const std::string& name, const std::string& key = admin_key) {
  return app.send(request("GET", "/api/get_user?name=" + name, {bearer(key)}));
}

std::string user_names(TestApp& app) {
  return app.send(request("GET", "/api/get_users", {bearer(admin_key)})).body;
}

unsigned session_status(TestApp& app, const std::string& token) {
  return app.send(request("GET", "/api/session", {cookie(token)})).status;
}

// Same endpoint as session_status, but with the key as a bearer credential, so a user's key and
// session can be probed apart: 200 while valid, 401 once not.
unsigned key_status(TestApp& app, const std::string& key) {
  return app.send(request("GET", "/api/session", {bearer(key)})).status;
}

TEST(AddUser, RefusedUpsertsChangeNothing) {
  TestApp app;
  const std::string before = app.users_file();
  // Opened before the rows run: a key change that went through for bob would end this session, so
  // its survival shows the refusal came before any revoking.
  std::string bob_session = app.session_for("bob");
  // Each row breaks one rule. The tab row decodes to 33 bytes, longer than the refused 31-byte
  // key, so it is the character that fails and not the length. The last row omits `admin`, which
  // counts as false.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"new user without key", R"({"username":"carol"})"},
      {"new user with null key", R"({"username":"carol","api_key":null})"},
      {"new user with empty key", R"({"username":"carol","api_key":""})"},
      {"31-byte key", R"({"username":"carol","api_key":")" + std::string(31, 'k') + "\"}"},
      {"key with a tab", R"({"username":"carol","api_key":")" + std::string(32, 'k') + "\\t\"}"},
      {"another user's key", R"({"username":"carol","api_key":")" + bob_key + "\"}"},
      {"bob given admin's key", R"({"username":"bob","api_key":")" + admin_key + "\"}"},
      {"bad account UUID",
       R"({"username":"carol","api_key":")" + carol_key + R"(","uuids":["nope"]})"},
      {"65-byte name",
       R"({"username":")" + std::string(65, 'n') + R"(","api_key":")" + carol_key + "\"}"},
      {"trailing space", R"({"username":"carol ","api_key":")" + carol_key + "\"}"},
      {"last administrator loses the flag", R"({"username":"admin"})"},
  };
  // The rows share one app with no reset, so a row that slipped through would also show in the
  // checks after the loop.
  for (const auto& [name, body] : rows) {
    SCOPED_TRACE(name);
    auto response = add_user(app, body);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, "");
  }
  EXPECT_EQ(app.users_file(), before);
  EXPECT_EQ(user_names(app), R"(["admin","bob"])");
  EXPECT_EQ(session_status(app, bob_session), 200u);  // a failed update with a key revokes nothing
  EXPECT_EQ(key_status(app, admin_key), 200u);
  EXPECT_EQ(key_status(app, bob_key), 200u);
}

TEST(AddUser, CreatesAtTheEndAndUpdatesInPlace) {
  TestApp app;
  const std::string upper = "B0B0B0B0-B0B0-B0B0-B0B0-B0B0B0B0B0B0";
  const std::string other = "0000000000000000000000000000000a";
  auto created =
      add_user(app, R"({"username":"carol","api_key":")" + carol_key + R"(","uuids":[")" + upper +
                        R"(",")" + other + R"(",")" + bob_account + R"("],"extra":1})");
  EXPECT_EQ(created.status, 200u);
  EXPECT_EQ(created.body, "");
  EXPECT_EQ(user_names(app), R"(["admin","bob","carol"])");
  // Three ids went in and two come back: the dashed upper-case spelling is not returned as sent.
  // The unknown member `extra` did not fail the request.
  EXPECT_EQ(get_user(app, "carol").body, R"({"username":"carol","uuids":[")" + other + R"(",")" +
                                             bob_account + R"("],"admin":false})");
  EXPECT_EQ(key_status(app, carol_key), 200u);

  // An update rebuilds the record from the body: omitted uuids empty the list.
  EXPECT_EQ(add_user(app, R"({"username":"bob","admin":true})").status, 200u);
  // bob keeps second place although he was updated after carol was added.
  EXPECT_EQ(user_names(app), R"(["admin","bob","carol"])");
  EXPECT_EQ(get_user(app, "bob").body, R"({"username":"bob","uuids":[],"admin":true})");
  EXPECT_NE(app.users_file().find("username = \"carol\""), std::string::npos);
}

TEST(AddUser, KeyChangesAndSessions) {
  TestApp app;
  // 9 + 31 = 40 bytes, clear of the length refused above.
  const std::string new_key = "NewBobKey" + std::string(31, 'n');

  // No api_key member: key and sessions stay.
  std::string session = app.session_for("bob");
  EXPECT_EQ(add_user(app, R"({"username":"bob","uuids":[")" + bob_account + R"("]})").status, 200u);
  EXPECT_EQ(key_status(app, bob_key), 200u);
  EXPECT_EQ(session_status(app, session), 200u);

  // Empty api_key: the key stays valid, the sessions end.
  EXPECT_EQ(add_user(app, R"({"username":"bob","api_key":""})").status, 200u);
  EXPECT_EQ(key_status(app, bob_key), 200u);
  EXPECT_EQ(session_status(app, session), 401u);

  // A new key: the old one stops working, the sessions end.
  session = app.session_for("bob");
  EXPECT_EQ(add_user(app, R"({"username":"bob","api_key":")" + new_key + "\"}").status, 200u);
  EXPECT_EQ(key_status(app, bob_key), 401u);
  EXPECT_EQ(key_status(app, new_key), 200u);
  EXPECT_EQ(session_status(app, session), 401u);

  // The same key again is accepted (it collides with nobody else).
  EXPECT_EQ(add_user(app, R"({"username":"bob","api_key":")" + new_key + "\"}").status, 200u);
  EXPECT_EQ(key_status(app, new_key), 200u);
}

TEST(AddUser, AdministratorMayDropOwnFlagWhileAnotherRemains) {
  TestApp app;
  // Fatal on failure, because without a second administrator the demotion below would be refused
  // with 400.
  ASSERT_EQ(
      add_user(app, R"({"username":"carol","api_key":")" + carol_key + R"(","admin":true})").status,
      200u);
  std::string session = app.session_for("admin");
  EXPECT_EQ(app.send(request("POST", "/api/add_user", {cookie(session)}, R"({"username":"admin"})"))
                .status,
            200u);
  // Still logged in, but from now on as a non-administrator.
  EXPECT_EQ(session_status(app, session), 200u);
  // 403 and not 401: the session is still valid, but rights follow the current record, not the one
  // at login.
  EXPECT_EQ(app.send(request("GET", "/api/get_users", {cookie(session)})).status, 403u);
}

TEST(GetUser, ReadsOwnRecordOnlyUnlessAdministrator) {
  TestApp app;
  EXPECT_EQ(get_user(app, "bob", bob_key).status, 200u);
  EXPECT_EQ(get_user(app, "admin", bob_key).status, 403u);
  // For a non-administrator the refusal comes before the lookup, so an unknown or empty name gives
  // the same 403 as an existing one and reveals nothing about who exists.
  EXPECT_EQ(get_user(app, "nobody", bob_key).status, 403u);
  EXPECT_EQ(get_user(app, "", bob_key).status, 403u);
  EXPECT_EQ(get_user(app, "nobody").status, 404u);
  EXPECT_EQ(get_user(app, "").status, 400u);
  auto missing = app.send(request("GET", "/api/get_user", {bearer(admin_key)}));
  EXPECT_EQ(missing.status, 400u);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string")) << missing.body;
  auto full = get_user(app, "bob");
  EXPECT_EQ(full.body, R"({"username":"bob","uuids":[")" + bob_account + R"("],"admin":false})");
  EXPECT_EQ(full.body.find("salt"), std::string::npos);
}

TEST(RemoveUser, Outcomes) {
  TestApp app;
  const std::string before = app.users_file();
  auto remove = [&app](const std::string& name, const std::string& key = admin_key) {
    return app.send(request("DELETE", "/api/remove_user?name=" + name, {bearer(key)})).status;
  };
  EXPECT_EQ(remove("admin", bob_key), 403u);
  EXPECT_EQ(remove(""), 400u);
  EXPECT_EQ(remove("nobody"), 404u);
  // Removal reports this as 409, while add_user answers 400 when the last administrator would lose
  // the flag.
  EXPECT_EQ(remove("admin"), 409u);  // the only administrator
  EXPECT_EQ(app.users_file(), before);

  std::string session = app.session_for("bob");
  EXPECT_EQ(remove("bob"), 200u);
  EXPECT_EQ(get_user(app, "bob").status, 404u);
  EXPECT_EQ(session_status(app, session), 401u);
  // Asks the session store directly, since a 401 alone could also mean that the session is still
  // held but its user is gone.
  EXPECT_FALSE(app.state().sessions->find(session));  // revoked, not merely refused
  EXPECT_EQ(user_names(app), R"(["admin"])");
  EXPECT_EQ(app.users_file().find("bob"), std::string::npos);
}

TEST(UserAdministration, WriteFailureChangesNothing) {
  TestApp app;
  const std::string before = app.users_file();
  std::string bob_session = app.session_for("bob");
  {
    // Lives only to the end of the inner block, so the checks after it run once it has been
    // destroyed.
    Unwritable broken(app.users_path());
    EXPECT_EQ(add_user(app, R"({"username":"carol","api_key":")" + carol_key + "\"}").status, 400u);
    EXPECT_EQ(add_user(app, R"({"username":"bob","api_key":")" + carol_key + "\"}").status, 400u);
    EXPECT_EQ(app.send(request("DELETE", "/api/remove_user?name=bob", {bearer(admin_key)})).status,
              409u);
    // Read while writing still fails: the list in memory must not run ahead of the file.
    EXPECT_EQ(user_names(app), R"(["admin","bob"])");
  }
  EXPECT_EQ(app.users_file(), before);
  // Both a key change and a removal end bob's sessions when they succeed, so this one surviving
  // shows that neither took partial effect.
  EXPECT_EQ(session_status(app, bob_session), 200u);
  EXPECT_EQ(key_status(app, bob_key), 200u);
  // carol_key was offered for a new user and for bob; 401 shows it was taken up for neither.
  EXPECT_EQ(key_status(app, carol_key), 401u);
}

}  // namespace
}  // namespace varnhold::test
