// GET /api/get_accounts and DELETE /api/remove_account.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/app/app_fixture.hpp"

namespace varnhold::test {
namespace {

namespace fs = std::filesystem;

// 32 digits without hyphens, the spelling the expected lists and the file searches below rely on.
const std::string acc_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string acc_c = "cccccccccccccccccccccccccccccccc";
const std::string dave_key = "DaveKey" + std::string(33, 'd');

// admin; bob with bob_account; carol with acc_a, acc_c and one the store lacks; dave with none.
// The store holds acc_a, bob_account twice (same profile id), acc_c.
TestApp accounts_app() {
  std::vector<UserEntry> users = default_users();
  // acc_c is granted before acc_a, the reverse of the store's order, so the listing test can tell
  // which order the answer follows.
  users.push_back({"carol", carol_key, {acc_c, acc_a, "0123456789abcdef0123456789abcdef"}, false});
  users.push_back({"dave", dave_key, {}, false});
  // The two records under bob_account differ by name, which lets the tests see both listed and
  // both removed.
  return TestApp(users, {account_record(acc_a, "Alpha"), account_record(bob_account, "Bob1"),
                         account_record(acc_c, "Gamma"), account_record(bob_account, "Bob2")});
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// The body comes back even after a failed check, so the caller's comparison still reports.
std::string list_for(TestApp& app, const std::string& key, Proto proto = Proto::h1) {
  auto response = app.send(proto, request("GET", "/api/get_accounts", {bearer(key)}));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  expect_security_headers(response, app.csp());
  return response.body;
}

// The uuid goes into the query unescaped. An empty one still sends "uuid=", which is a different
// case from leaving the parameter out.
unsigned remove(TestApp& app, const std::string& uuid, const std::string& key = admin_key) {
  return app.send(request("DELETE", "/api/remove_account?uuid=" + uuid, {bearer(key)})).status;
}

TEST(GetAccounts, ListsWhatTheCallerMayUseInStoreOrder) {
  TestApp app = accounts_app();
  const std::string a = R"({"name":"Alpha","uuid":")" + acc_a + "\"}";
  const std::string b1 = R"({"name":"Bob1","uuid":")" + bob_account + "\"}";
  const std::string c = R"({"name":"Gamma","uuid":")" + acc_c + "\"}";
  const std::string b2 = R"({"name":"Bob2","uuid":")" + bob_account + "\"}";
  for (Proto proto : {Proto::h1, Proto::h2}) {
    SCOPED_TRACE(proto_name(proto));
    EXPECT_EQ(list_for(app, admin_key, proto), "[" + a + "," + b1 + "," + c + "," + b2 + "]");
    EXPECT_EQ(list_for(app, bob_key, proto), "[" + b1 + "," + b2 + "]");
    // Carol's third grant has no record in the store, so it is left out of her list and causes no
    // error.
    EXPECT_EQ(list_for(app, carol_key, proto), "[" + a + "," + c + "]");
    EXPECT_EQ(list_for(app, dave_key, proto), "[]");
  }
}

TEST(RemoveAccount, RemovesEveryRecordAndEveryUsersGrant) {
  TestApp app = accounts_app();
  // Upper case with hyphens, while the checks below search for bob_account, so the route has to
  // reduce both spellings to one account.
  const std::string hyphenated_upper = "B0B0B0B0-B0B0-B0B0-B0B0-B0B0B0B0B0B0";
  auto response = app.send(
      Proto::h2,
      request("DELETE", "/api/remove_account?uuid=" + hyphenated_upper, {bearer(admin_key)}));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "");
  expect_security_headers(response, app.csp());

  EXPECT_EQ(list_for(app, bob_key), "[]");
  // Bob's empty list could come from losing the grant alone. The administrator's list covers every
  // record, so it shows that both are gone, and the two file checks show that the change reached
  // the disk.
  EXPECT_EQ(list_for(app, admin_key).find(bob_account), std::string::npos);
  EXPECT_EQ(read_file(app.accounts_path()).find(bob_account), std::string::npos);
  EXPECT_EQ(app.users_file().find(bob_account), std::string::npos);
  EXPECT_EQ(app.send(request("GET", "/api/get_user?name=bob", {bearer(admin_key)})).body,
            R"({"username":"bob","uuids":[],"admin":false})");
  // The others keep theirs.
  EXPECT_NE(app.users_file().find(acc_c), std::string::npos);
}

TEST(RemoveAccount, RefusalsInOrderAndWithoutWrites) {
  TestApp app = accounts_app();
  const std::string users_before = app.users_file();
  const std::string accounts_before = read_file(app.accounts_path());
  // The write count catches a rewrite with identical contents, which comparing the files before
  // and after would miss.
  const auto writes_before = app.state().accounts.write_count();

  EXPECT_EQ(remove(app, "not-a-uuid", bob_key), 403u);  // administrator check first
  // Bob is refused even for an account granted to him: removal depends on being an administrator,
  // not on the grant.
  EXPECT_EQ(remove(app, bob_account, bob_key), 403u);
  EXPECT_EQ(remove(app, "not-a-uuid"), 400u);
  EXPECT_EQ(remove(app, ""), 400u);
  EXPECT_EQ(remove(app, "0123456789abcdef0123456789abcdef"), 404u);  // granted but not stored
  auto missing = app.send(request("DELETE", "/api/remove_account", {bearer(admin_key)}));
  // A missing parameter gives 400 like an empty one, but fails earlier, while the query is parsed,
  // as the message shows.
  EXPECT_EQ(missing.status, 400u);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string")) << missing.body;

  EXPECT_EQ(app.state().accounts.write_count(), writes_before);
  EXPECT_EQ(app.users_file(), users_before);
  EXPECT_EQ(read_file(app.accounts_path()), accounts_before);
}

TEST(RemoveAccount, WriteFailuresAnswer409) {
  TestApp app = accounts_app();
  {
    // The inner scope ends this obstacle before the next step, which needs the accounts file to be
    // writable again.
    Unwritable broken(app.accounts_path());
    EXPECT_EQ(remove(app, acc_c), 409u);
  }
  EXPECT_NE(list_for(app, carol_key).find(acc_c), std::string::npos);  // still stored

  {
    Unwritable broken(app.users_path());
    // The same account can be tried again because the first failure left it stored. The answer is
    // 409 here too, although the accounts file has been written by then: it comes first and the
    // users file second.
    EXPECT_EQ(remove(app, acc_c), 409u);
  }
  // The account is gone; the grants stay where the users file could not be written.
  EXPECT_EQ(list_for(app, admin_key).find(acc_c), std::string::npos);
  EXPECT_NE(app.users_file().find(acc_c), std::string::npos);
}

}  // namespace
}  // namespace varnhold::test
