#pragma once
// The Microsoft, Xbox Live, XSTS and Minecraft services as one scripted HTTPS
// fake, with an HTTPS client trusting its CA, Settings pointing at it, and a
// clock that tests set by hand. Header-only: it needs the sign-in records,
// which live outside the core library that test support links.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/https_client.hpp"
#include "core/time_source.hpp"
#include "fakes/fake_https_server.hpp"
#include "settings.hpp"
#include "support/proxy_env.hpp"
#include "support/test_ca.hpp"

namespace varnhold::test {

// Canned answers of the services.
inline std::string ms_token_json(const std::string& access_token, const std::string& refresh_token,
                                 std::uint64_t expires_in = 3600) {
  return R"({"token_type":"bearer","expires_in":)" + std::to_string(expires_in) +
         R"(,"scope":"service::user.auth.xboxlive.com::MBI_SSL","access_token":")" + access_token +
         R"(","refresh_token":")" + refresh_token + R"(","user_id":"uid1","foo":1})";
}

inline std::string xbox_json(const std::string& token, const std::string& user_hash,
                             const std::string& not_after = "2100-01-01T00:00:00.0000000Z") {
  return R"({"IssueInstant":"2024-01-01T00:00:00.0000000Z","NotAfter":")" + not_after +
         R"(","Token":")" + token + R"(","DisplayClaims":{"xui":[{"uhs":")" + user_hash +
         R"("}]}})";
}

inline std::string login_json(const std::string& access_token, std::uint64_t expires_in = 86400) {
  return R"({"username":"mc-user","roles":[],"access_token":")" + access_token +
         R"(","token_type":"Bearer","expires_in":)" + std::to_string(expires_in) + "}";
}

inline std::string profile_json(const std::string& id, const std::string& name = "Steve") {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","skins":[{"url":"http://s/1","id":"s1","state":"ACTIVE"}],"capes":[],"extra":true})";
}

// A device-code answer whose codes are `user_code` and `device_code`.
inline std::string device_code_answer(std::uint64_t expires_in, std::uint64_t interval,
                                      const std::string& user_code = "ABC123",
                                      const std::string& device_code = "dev-code-1") {
  return R"({"user_code":")" + user_code + R"(","device_code":")" + device_code +
         R"(","verification_uri":"https://www.microsoft.com/link","expires_in":)" +
         std::to_string(expires_in) + R"(,"interval":)" + std::to_string(interval) +
         R"(,"message":"ignored"})";
}

// The token endpoint's answer until the person has confirmed the code.
inline std::string authorization_pending_answer() {
  return R"({"error":"authorization_pending","error_description":"pending"})";
}

// An Xbox Live refusal (sent with status 401) carrying `xerr`.
inline std::string xerr_answer(std::uint64_t xerr) {
  return R"({"Identity":"0","XErr":)" + std::to_string(xerr) +
         R"(,"Message":"","Redirect":"https://start.ui.xboxlive.com/CreateAccount"})";
}

// Wall clock fixed by the test; the monotonic clock moves only by sleeping,
// and every sleep is recorded.
class TestClock {
 public:
  explicit TestClock(std::int64_t unix_seconds) : state_(std::make_shared<State>()) {
    state_->unix_now = unix_seconds;
    time_source_.unix_now = [state = state_] { return state->tick(); };
    time_source_.monotonic_now = [state = state_] {
      std::lock_guard lock(state->mutex);
      return state->monotonic;
    };
    time_source_.sleep = [state = state_](std::chrono::seconds duration) {
      return sleep_on(state, duration);
    };
  }

  const TimeSource& time_source() const { return time_source_; }
  void set_unix(std::int64_t seconds) { state_->unix_now = seconds; }
  // Every reading of the wall clock advances it by `step` seconds afterwards.
  void set_step(std::int64_t step) { state_->step = step; }
  std::vector<std::chrono::seconds> sleeps() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleeps;
  }

 private:
  struct State {
    std::atomic<std::int64_t> unix_now{0};
    std::atomic<std::int64_t> step{0};
    mutable std::mutex mutex;
    std::chrono::steady_clock::time_point monotonic{};
    std::vector<std::chrono::seconds> sleeps;

    std::int64_t tick() { return unix_now.fetch_add(step.load()); }
  };

  static boost::asio::awaitable<void> sleep_on(std::shared_ptr<State> state,
                                               std::chrono::seconds duration) {
    std::lock_guard lock(state->mutex);
    state->monotonic += duration;
    state->sleeps.push_back(duration);
    co_return;
  }

  std::shared_ptr<State> state_;
  TimeSource time_source_;
};

struct FakeServices {
  FakeServices() {
    // The client honours proxy variables; the tests talk to loopback only.
    clear_proxy_environment();
    HttpsClientOptions options;
    options.ca_file = ca.certificate_file();
    auto created = HttpsClient::create(options);
    if (!created) throw std::runtime_error(created.error().message);
    client = *created;
    const std::string base = server.base_url();
    settings.microsoft_oauth_base = base;
    settings.xbox_user_auth_base = base;
    settings.xsts_base = base;
    settings.minecraft_services_base = base;
  }

  // Answers every step of the chain with the given tokens.
  void script_chain(const std::string& profile_id, const std::string& minecraft_token = "mc-new",
                    const std::string& profile_name = "Steve") {
    server.on("POST", "/oauth20_token.srf", [](const RecordedRequest&) {
      return json_response(200, ms_token_json("ms-renewed", "rt-renewed"));
    });
    server.on("POST", "/user/authenticate", [](const RecordedRequest&) {
      return json_response(200, xbox_json("xbl-new", "uhs-new"));
    });
    server.on("POST", "/xsts/authorize", [](const RecordedRequest&) {
      return json_response(200, xbox_json("xsts-new", "uhs-new"));
    });
    server.on("POST", "/authentication/login_with_xbox", [minecraft_token](const RecordedRequest&) {
      return json_response(200, login_json(minecraft_token));
    });
    server.on("GET", "/minecraft/profile", [profile_id, profile_name](const RecordedRequest&) {
      return json_response(200, profile_json(profile_id, profile_name));
    });
  }

  std::string url(std::string_view path) const { return server.url(path); }

  TestCa ca;
  FakeHttpsServer server{ca};
  std::shared_ptr<HttpsClient> client;
  Settings settings;
};

// The headers of a recorded request without the ones the client library adds.
inline HeaderList sent_headers(const RecordedRequest& request) {
  HeaderList out;
  for (const auto& [name, value] : request.headers) {
    if (name != "Host" && name != "Content-Length") out.emplace_back(name, value);
  }
  return out;
}

}  // namespace varnhold::test
