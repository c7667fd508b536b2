// The operator log through the API against the scripted services: one row
// per event, with the exact lines it writes, and none for refused requests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/app/sign_in_app.hpp"

namespace varnhold::test {
namespace {

// Runs a table of events, each against its own freshly started application. A row scripts the
// outside services, sends its requests and checks their HTTP status; the shared loop then waits
// for the expected number of lines, lets background sign-in work end and compares the whole log.
// That order matters, because a sign-in can log its result after the request that began it was
// answered.
TEST(OperatorLog, EachEventWritesItsLine) {
  struct Row {
    const char* name;
    std::function<void(SignInApp&)> act;
    // In order and without the time stamp; an empty list means the row must leave the log empty.
    std::vector<std::string> lines;
    // Accounts the application starts with; the default lets rows that need none leave it out.
    std::vector<CachedAccount> accounts = {};
  };
  // The id is 1 in every row that signs in, because each row has a new application that counts
  // from the start.
  const std::string started = "sign-in-started id=1 by=admin";
  CachedAccount expired = account_record(bob_account, "Steve");  // every token long expired
  const std::vector<Row> rows = {
      {"a sign-in adds an account",
       [](SignInApp& env) {
         env.services.script_chain(new_uuid, "mc-new", "Alex");
         env.services.server.enqueue("POST", "/oauth20_connect.srf",
                                     json_response(200, device_code_answer(60, 0)));
         // The first poll finds the code unconfirmed, so the sign-in has to poll again before it
         // succeeds; the pending answer adds no line of its own.
         env.services.server.enqueue("POST", "/oauth20_token.srf",
                                     json_response(400, authorization_pending_answer()));
         EXPECT_EQ(env.add_account().status, 200u);
       },
       {started, "sign-in-added id=1 by=admin player=Alex"}},
      {"Xbox Live refuses the account",
       [](SignInApp& env) {
         env.services.script_chain(new_uuid);
         // The log must carry the sentence for this code, not the number 2148916233 itself.
         env.services.server.on("POST", "/xsts/authorize", [](const RecordedRequest&) {
           return json_response(401, xerr_answer(2148916233));
         });
         env.services.server.enqueue("POST", "/oauth20_connect.srf",
                                     json_response(200, device_code_answer(60, 0)));
         EXPECT_EQ(env.add_account().status, 200u);
       },
       {started,
        "sign-in-failed id=1 by=admin reason=\"this Microsoft account has no Xbox profile yet; "
        "sign in once at https://www.xbox.com/live to create one, then try again\""}},
      {"nobody confirms the code",
       [](SignInApp& env) {
         env.services.server.enqueue("POST", "/oauth20_connect.srf",
                                     json_response(200, device_code_answer(1, 1)));
         // A standing handler instead of one queued answer, so every poll is told to wait, however
         // many fit in before the code expires.
         env.services.server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
           return json_response(400, authorization_pending_answer());
         });
         EXPECT_EQ(env.add_account().status, 200u);
       },
       {started,
        "sign-in-expired id=1 by=admin reason=\"nobody confirmed the code within 1 second\""}},
      {"the device-code request fails before any code is shown",
       [](SignInApp& env) {
         env.services.server.enqueue(
             "POST", "/oauth20_connect.srf",
             json_response(400, R"({"error":"invalid_client","error_description":"x"})"));
         // Here the request itself fails, yet both lines are still expected. The reason quotes the
         // error code but not the description "x".
         EXPECT_EQ(env.add_account().status, 500u);
       },
       {started,
        "sign-in-failed id=1 by=admin reason=\"127.0.0.1 did not give a sign-in code (HTTP 400, "
        "invalid_client)\""}},
      {"a renewal fails",
       [](SignInApp& env) {
         env.services.server.enqueue("POST", "/oauth20_token.srf",
                                     json_response(400, R"({"error":"invalid_grant"})"));
         // The seeded token has expired, so asking for certificates forces a renewal, which the
         // queued answer refuses. No sign-in is started, so this is the only line.
         EXPECT_EQ(env.call("POST", "/api/certificates?uuid=" + bob_account).status, 500u);
       },
       {"token-refresh-failed account=Steve uuid=" + bob_account +
        " reason=\"127.0.0.1 did not renew the Microsoft sign-in (HTTP 400, invalid_grant); the "
        "account must be added again\""},
       {expired}},
      {"an administrator adds a user",
       [](SignInApp& env) {
         // The one uuid gives accounts=1 and the supplied key gives new_key=yes; the key itself
         // must not appear in the line.
         EXPECT_EQ(env.call("POST", "/api/add_user", admin_key,
                            R"({"username":"carol","api_key":"CarolKey)" + std::string(32, 'c') +
                                R"(","uuids":[")" + bob_account + R"("]})")
                       .status,
                   200u);
       },
       {"user-added by=admin user=carol admin=false accounts=1 new_key=yes"}},
      {"a user name with C1 and bidirectional controls is escaped",
       [](SignInApp& env) {
         // CSI "31m" would turn a terminal red; RLO would show "txt.exe" as "exe.txt".
         EXPECT_EQ(env.call("POST", "/api/add_user", admin_key,
                            R"({"username":"eve\u009b31m\u202etxt.exe","api_key":"EveKey)" +
                                std::string(32, 'e') + R"("})")
                       .status,
                   200u);
         // %C2%9B and %E2%80%AE are the UTF-8 bytes of U+009B and U+202E. Finding the user this
         // way shows that the stored name keeps its real characters and only the log escapes them.
         EXPECT_EQ(env.call("DELETE", "/api/remove_user?name=eve%C2%9B31m%E2%80%AEtxt.exe").status,
                   200u);
       },
       {R"(user-added by=admin user="eve\u009b31m\u202etxt.exe" admin=false accounts=0 new_key=yes)",
        R"(user-removed by=admin user="eve\u009b31m\u202etxt.exe")"}},
      {"an administrator changes a user",
       [](SignInApp& env) {
         // The user bob exists from the start, so this logs a change, and without an api_key in
         // the body it reports new_key=no.
         EXPECT_EQ(
             env.call("POST", "/api/add_user", admin_key, R"({"username":"bob","admin":true})")
                 .status,
             200u);
       },
       {"user-changed by=admin user=bob admin=true accounts=0 new_key=no"}},
      {"an administrator removes a user",
       [](SignInApp& env) {
         EXPECT_EQ(env.call("DELETE", "/api/remove_user?name=bob").status, 200u);
       },
       {"user-removed by=admin user=bob"}},
      {"refused requests write nothing",
       [](SignInApp& env) {
         // The four refusals differ in cause: a caller who is no administrator (twice), an unknown
         // user, and a name that begins with a space.
         EXPECT_EQ(env.call("POST", "/api/add_account", bob_key, "{}").status, 403u);
         EXPECT_EQ(env.call("POST", "/api/add_user", bob_key, R"({"username":"bob"})").status,
                   403u);
         EXPECT_EQ(env.call("DELETE", "/api/remove_user?name=nobody").status, 404u);
         EXPECT_EQ(env.call("POST", "/api/add_user", admin_key, R"({"username":" x"})").status,
                   400u);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignInApp env;
    env.start(row.accounts);
    row.act(env);
    // For a row without lines this waits for nothing, so the check that follows it is what gives a
    // stray line time to appear.
    EXPECT_TRUE(env.log.wait_for(row.lines.size()));
    // Nothing more arrives once the sign-in task, if any, has ended.
    EXPECT_TRUE(env.tasks_finished());
    // Comparing whole vectors also catches extra lines and a wrong order, which the count alone
    // would miss.
    EXPECT_EQ(env.log.lines(), row.lines);
    for (const std::string& line : env.log.raw()) {
      EXPECT_TRUE(line.starts_with(log_stamp)) << line;
      EXPECT_TRUE(line.ends_with('\n')) << line;
    }
  }
}

}  // namespace
}  // namespace varnhold::test
