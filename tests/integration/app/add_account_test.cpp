// POST /api/add_account over HTTP against the scripted Microsoft, Xbox Live and
// Minecraft services: the link answer, the sign-in task, what ends up stored
// and printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "integration/app/sign_in_app.hpp"
#include "support/eventually.hpp"

namespace varnhold::test {
namespace {

using namespace std::chrono_literals;

// Standard output redirected into a file for the life of the object, readable
// at any time (the sign-in task prints from a server thread).
class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_ / "stdout") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::fflush(stdout);
    return read_file(path_);
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

std::string device_code_json(std::uint64_t expires_in, std::uint64_t interval) {
  return R"({"user_code":"ABC123","device_code":"dev-code-1",)"
         R"("verification_uri":"https://www.microsoft.com/link","expires_in":)" +
         std::to_string(expires_in) + R"(,"interval":)" + std::to_string(interval) +
         R"(,"message":"ignored"})";
}

ScriptedResponse pending() {
  return json_response(400, R"({"error":"authorization_pending"})");
}

// The sign-in fixture with the account list's reader.
struct AddAccountTest : ::testing::Test, SignInApp {
  std::vector<AccountEntry> listed(const std::string& key) {
    auto response = app->send(request("GET", "/api/get_accounts", {bearer(key)}));
    EXPECT_EQ(response.status, 200u);
    std::vector<AccountEntry> out;
    for (const auto& item : nlohmann::json::parse(response.body)) {
      out.push_back({item.at("name").get<std::string>(), item.at("uuid").get<std::string>()});
    }
    return out;
  }
};

TEST_F(AddAccountTest, SignInThroughPendingPollsStoresAndPrintsTheAccount) {
  start();
  services.script_chain(new_uuid, "mc-new", "Alex");
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_json(60, 0)));
  for (int i = 0; i < 3; ++i) services.server.enqueue("POST", "/oauth20_token.srf", pending());

  StdoutCapture out;
  auto response = add_account(admin_key);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "https://www.microsoft.com/link?otc=ABC123");
  EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  expect_security_headers(response, app->csp());

  ASSERT_TRUE(eventually([&] { return out.text() == "Added account: Alex\n"; })) << out.text();
  EXPECT_EQ(listed(admin_key), (std::vector<AccountEntry>{{"Alex", new_uuid}}));
  // Nobody else is given the account.
  EXPECT_TRUE(listed(bob_key).empty());

  // The device-code request with the default client id and scope; then every
  // poll carries the code until the token arrives on the fourth.
  auto codes = services.server.requests("POST", "/oauth20_connect.srf");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].body, form_urlencoded({{"scope", services.settings.default_scope},
                                            {"client_id", services.settings.default_client_id},
                                            {"response_type", "device_code"}}));
  auto polls = services.server.requests("POST", "/oauth20_token.srf");
  ASSERT_EQ(polls.size(), 4u);
  for (const auto& poll : polls) {
    EXPECT_NE(poll.body.find("device_code=dev-code-1"), std::string::npos) << poll.body;
  }
  EXPECT_EQ(services.server.requests("GET", "/minecraft/profile").size(), 1u);

  // The stored record: the tokens of the chain under a fresh 32-character key,
  // in memory and in the cache file alike.
  auto stored = app->state().accounts.find(new_uuid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mca.data.access_token, "mc-new");
  EXPECT_EQ(stored->msa.data.access_token, "ms-renewed");
  EXPECT_EQ(stored->xbl.data.token, "xbl-new");
  ASSERT_EQ(stored->cache_key.size(), 32u);
  for (char c : stored->cache_key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  auto file = nlohmann::json::parse(read_file(app->accounts_path()));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].at("cache_key"), stored->cache_key);
  EXPECT_TRUE(tasks_finished());
}

// The player name comes from the profile service: whatever it holds, it is
// one console line that cannot steer the terminal or forge another line.
TEST_F(AddAccountTest, AddedAccountLineCannotBeForged) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::string long_name(49'000, 'n');
  const std::vector<Case> cases = {
      {"Alex", "Alex"},
      {"x\nInitial admin API key (shown once): FORGEDKEY",
       "x\\x0AInitial admin API key (shown once): FORGEDKEY"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
      {"a\xc2\x9b"
       "31mb\xe2\x80\xae"
       "c\xe2\x80\xa8",
       "a\\u{009B}31mb\\u{202E}c\\u{2028}"},
      {long_name, long_name.substr(0, 4096 - 3 - 15) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    start();
    // The fake writes the name into its JSON as given: escape it for JSON.
    const std::string quoted = escape::json_string(c.name);
    services.script_chain(new_uuid, "mc-new", quoted.substr(1, quoted.size() - 2));
    services.server.enqueue("POST", "/oauth20_connect.srf",
                            json_response(200, device_code_json(60, 0)));
    unsigned status = 0;
    std::string printed;
    const std::string expected = "Added account: " + c.shown + "\n";
    {
      // Checked after the capture ends, so that a failure's text is not captured too.
      StdoutCapture out;
      status = add_account(admin_key).status;
      eventually([&] { return out.text() == expected; });
      printed = out.text();
    }
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(printed == expected) << printed.substr(0, 200);
    EXPECT_LE(printed.size(), 4097u);
    EXPECT_TRUE(tasks_finished());
    app.reset();
  }
}

TEST_F(AddAccountTest, AddingAStoredProfileAgainReplacesItInPlace) {
  const std::string other_uuid = "fedcba9876543210fedcba9876543210";
  start({account_record(new_uuid, "OldName"), account_record(other_uuid, "Other")});
  services.script_chain(new_uuid, "mc-again", "Alex");
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_json(60, 0)));
  services.server.enqueue("POST", "/oauth20_token.srf", pending());

  StdoutCapture out;
  EXPECT_EQ(add_account(admin_key).status, 200u);
  ASSERT_TRUE(eventually([&] { return out.text() == "Added account: Alex\n"; })) << out.text();

  EXPECT_EQ(listed(admin_key),
            (std::vector<AccountEntry>{{"Alex", new_uuid}, {"Other", other_uuid}}));
  auto snapshot = app->state().accounts.snapshot();
  ASSERT_EQ(snapshot->size(), 2u);
  EXPECT_EQ((*snapshot)[0].mca.data.access_token, "mc-again");
  EXPECT_NE((*snapshot)[0].cache_key, "key-OldName");
  EXPECT_EQ((*snapshot)[1].cache_key, "key-Other");
  EXPECT_EQ(nlohmann::json::parse(read_file(app->accounts_path())).size(), 2u);
}

TEST_F(AddAccountTest, ACodeThatExpiresStoresNothing) {
  start({account_record(new_uuid, "Existing")});
  const std::string before = read_file(app->accounts_path());
  services.script_chain(new_uuid);
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_json(1, 1)));
  // The person never signs in.
  services.server.on("POST", "/oauth20_token.srf",
                     [](const RecordedRequest&) { return pending(); });

  StdoutCapture out;
  EXPECT_EQ(add_account(admin_key).status, 200u);
  ASSERT_TRUE(tasks_finished());

  // One wait of the interval, one poll, then the deadline has passed.
  EXPECT_EQ(services.server.requests("POST", "/oauth20_token.srf").size(), 1u);
  EXPECT_TRUE(services.server.requests("POST", "/user/authenticate").empty());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(listed(admin_key), (std::vector<AccountEntry>{{"Existing", new_uuid}}));
  EXPECT_EQ(read_file(app->accounts_path()), before);
  EXPECT_EQ(app->state().accounts.write_count(), 0u);
}

TEST_F(AddAccountTest, AFailingChainStepStoresNothing) {
  start();
  services.script_chain(new_uuid);
  services.server.on("POST", "/xsts/authorize", [](const RecordedRequest&) {
    return json_response(401, R"({"XErr":2148916233})");
  });
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(200, device_code_json(60, 0)));

  StdoutCapture out;
  EXPECT_EQ(add_account(admin_key).status, 200u);
  ASSERT_TRUE(tasks_finished());
  EXPECT_EQ(services.server.requests("POST", "/xsts/authorize").size(), 1u);
  EXPECT_TRUE(services.server.requests("POST", "/authentication/login_with_xbox").empty());
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(listed(admin_key).empty());
  EXPECT_EQ(app->state().accounts.write_count(), 0u);
}

// The body is judged before the caller's rights; no sign-in starts on a refusal.
TEST_F(AddAccountTest, RefusalsComeInOrderAndStartNothing) {
  start();
  struct Case {
    std::string key;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {bob_key, {{"Content-Type", "application/json"}}, "{}", 403},
      {bob_key, {{"Content-Type", "application/json"}}, R"({"admin":true})", 403},
      {bob_key, {{"Content-Type", "application/json"}}, "not json", 400},
      {bob_key, {}, "{}", 415},
      {admin_key, {{"Content-Type", "application/json"}}, "[]", 422},
      {admin_key, {{"Content-Type", "application/json"}}, "{", 400},
      {"WrongKey" + std::string(32, 'x'), {{"Content-Type", "application/json"}}, "{}", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.key);
    auto headers = c.headers;
    headers.push_back(bearer(c.key));
    auto response = app->send(ClientRequest("POST", "/api/add_account", c.body, headers));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403 || c.status == 401) {
      EXPECT_EQ(response.body, "");
    }
  }
  EXPECT_TRUE(services.server.requests().empty());
}

TEST_F(AddAccountTest, AnyObjectBodyIsAccepted) {
  start();
  services.server.on("POST", "/oauth20_connect.srf", [](const RecordedRequest&) {
    // The code is already spent: the task ends without a poll.
    return json_response(200, device_code_json(0, 0));
  });
  for (const std::string body :
       {"{}", R"({"name":"x","admin":false,"n":[1,2]})", R"({"a":1,"a":{"b":2,"b":3}})"}) {
    SCOPED_TRACE(body);
    auto response = add_account(admin_key, body);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "https://www.microsoft.com/link?otc=ABC123");
  }
  EXPECT_TRUE(tasks_finished());
  EXPECT_TRUE(services.server.requests("POST", "/oauth20_token.srf").empty());
}

TEST_F(AddAccountTest, AFailedDeviceCodeRequestIs500AndStartsNoTask) {
  start();
  // An answer that is not a device code, then no answer at all.
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          json_response(400, R"({"error":"invalid_client"})"));
  services.server.enqueue("POST", "/oauth20_connect.srf",
                          ScriptedResponse{.close_connection = true});
  for (int i = 0; i < 2; ++i) {
    auto response = add_account(admin_key);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "");
  }
  EXPECT_TRUE(tasks_finished());
  EXPECT_TRUE(services.server.requests("POST", "/oauth20_token.srf").empty());
}

}  // namespace
}  // namespace varnhold::test
