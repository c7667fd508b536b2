#pragma once
// The whole route table served on 127.0.0.1 over real sockets, with real
// users.toml and accounts_cache.json in a temporary directory and a session
// clock the test moves by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "signin/records.hpp"
#include "support/harness.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"

namespace varnhold::test {

enum class Proto { h1, h2 };

inline std::string proto_name(Proto p) {
  return p == Proto::h1 ? "http1" : "h2c";
}

// Keys of the users every fixture starts with (plain text in the file,
// hashed when it is loaded).
inline const std::string admin_key = "AdminKey" + std::string(32, 'a');  // admin, administrator
inline const std::string bob_key = "BobKey" + std::string(34, 'b');      // bob, not administrator
// The key of carol, whom a test adds when it needs a third user.
inline const std::string carol_key = "CarolKey" + std::string(32, 'c');

// admin (administrator, no accounts) and bob (one account, `bob_account`).
inline const std::string bob_account = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
std::vector<UserEntry> default_users();

class TestApp {
 public:
  // `configure` may change the state (the HTTPS client, the outside services'
  // settings) before the routes are built over it.
  explicit TestApp(const std::vector<UserEntry>& users = default_users(),
                   const std::vector<CachedAccount>& accounts = {},
                   const std::function<void(AppState&)>& configure = {});
  // The HTTPS client may be a fake's and outlive this app: its requests in
  // flight are handed back while the app's executors still exist.
  ~TestApp();

  AppState& state() { return state_; }
  std::uint16_t port() const { return server_->port(); }
  // users.toml and accounts_cache.json live in separate directories so that
  // writing one can be broken without the other.
  std::filesystem::path users_path() const { return dir_ / "users" / "users.toml"; }
  std::filesystem::path accounts_path() const { return dir_ / "accounts" / "accounts_cache.json"; }
  std::string users_file() const { return read_file(users_path()); }

  // Moves the session clock forward.
  void advance(std::chrono::seconds by) { offset_->fetch_add(by.count()); }

  // A session for `username` created directly in the table at the current time.
  std::string session_for(const std::string& username);

  // Sends one request on this fixture's kept-alive connection of that protocol.
  ClientResponse send(Proto proto, const ClientRequest& request);
  ClientResponse send(const ClientRequest& request) { return send(Proto::h1, request); }

  // The value every answer must carry in content-security-policy.
  std::string csp() const;

 private:
  TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  AppState state_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<H1Client> h1_;
  std::unique_ptr<H2Client> h2_;
};

// Request builders.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::pair<std::string, std::string> bearer(std::string_view key);
std::pair<std::string, std::string> cookie(std::string_view token);
ClientRequest request(std::string method, std::string target, Headers headers = {},
                      std::string json_body = {});

// The five security headers with their fixed values.
void expect_security_headers(const ClientResponse& response, const std::string& csp);

// The session token in a login answer's Set-Cookie, or none.
std::optional<std::string> session_token_of(const ClientResponse& response);

}  // namespace varnhold::test
