#include "integration/app/app_fixture.hpp"

#include <stdexcept>

#include "app/routes.hpp"
#include "http/security_headers.hpp"
#include "support/run_async.hpp"
#include "users/api_keys.hpp"

namespace varnhold::test {

namespace fs = std::filesystem;

std::vector<UserEntry> default_users() {
  return {{"admin", admin_key, {}, true}, {"bob", bob_key, {bob_account}, false}};
}

namespace {

// Writes both state files into `dir` and loads them as the server does at start-up.
AppState load_state(const fs::path& dir, const std::vector<UserEntry>& users,
                    const std::vector<CachedAccount>& accounts,
                    std::shared_ptr<std::atomic<std::int64_t>> offset) {
  fs::create_directories(dir / "users");
  fs::create_directories(dir / "accounts");
  write_file(dir / "users" / "users.toml", users_toml(users));
  write_file(dir / "accounts" / "accounts_cache.json", accounts_cache_json(accounts));

  auto loaded_users = run_async(UsersStore::load(dir / "users" / "users.toml"));
  if (!loaded_users) throw std::runtime_error(loaded_users.error().message);
  auto loaded_accounts = run_async(AccountsStore::load(dir / "accounts" / "accounts_cache.json"));
  if (!loaded_accounts) throw std::runtime_error(loaded_accounts.error().message);

  auto base = std::chrono::steady_clock::now();
  return AppState{
      .users = std::move(*loaded_users),
      .accounts = std::move(*loaded_accounts),
      .sessions = std::make_shared<SessionTable>(
          [base, offset] { return base + std::chrono::seconds(offset->load()); }),
  };
}

}  // namespace

TestApp::~TestApp() {
  if (state_.http_client) state_.http_client->cancel_all();
}

TestApp::TestApp(const std::vector<UserEntry>& users, const std::vector<CachedAccount>& accounts,
                 const std::function<void(AppState&)>& configure)
    : state_(load_state(dir_.path(), users, accounts, offset_)) {
  if (configure) configure(state_);
  http::ServerOptions options;
  options.decorate = security_headers_decorator(*state_.settings);
  server_ = std::make_unique<TestServer>(build_routes(state_), std::move(options));
}

std::string TestApp::session_for(const std::string& username) {
  std::string token = random_alphanumeric(session_token_length);
  state_.sessions->purge_and_insert(token, username);
  return token;
}

ClientResponse TestApp::send(Proto proto, const ClientRequest& request) {
  if (proto == Proto::h1) {
    if (!h1_) h1_ = std::make_unique<H1Client>(port());
    auto response = h1_->request(request);
    if (!response) throw std::runtime_error("HTTP/1.1 request failed: " + response.error().message);
    return std::move(*response);
  }
  if (!h2_) h2_ = std::make_unique<H2Client>(port());
  auto response = h2_->send(request);
  if (!response) throw std::runtime_error("h2c request failed: " + response.error().message);
  return std::move(*response);
}

std::string TestApp::csp() const {
  return http::content_security_policy(state_.settings->avatar_origin);
}

std::pair<std::string, std::string> bearer(std::string_view key) {
  return {"Authorization", "Bearer " + std::string(key)};
}

std::pair<std::string, std::string> cookie(std::string_view token) {
  return {"Cookie", "varnhold_session=" + std::string(token)};
}

ClientRequest request(std::string method, std::string target, Headers headers,
                      std::string json_body) {
  if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
  return ClientRequest(std::move(method), std::move(target), std::move(json_body),
                       std::move(headers));
}

void expect_security_headers(const ClientResponse& response, const std::string& csp) {
  EXPECT_EQ(response.header("cache-control"), "no-store");
  EXPECT_EQ(response.header("content-security-policy"), csp);
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(response.header("permissions-policy"), "camera=(), microphone=(), geolocation=()");
}

std::optional<std::string> session_token_of(const ClientResponse& response) {
  auto set_cookie = response.header("set-cookie");
  if (!set_cookie) return std::nullopt;
  const std::string prefix = "varnhold_session=";
  auto end = set_cookie->find(';');
  if (!set_cookie->starts_with(prefix) || end == std::string::npos) return std::nullopt;
  return set_cookie->substr(prefix.size(), end - prefix.size());
}

}  // namespace varnhold::test
