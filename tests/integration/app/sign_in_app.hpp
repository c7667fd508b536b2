#pragma once
// The scripted Microsoft, Xbox Live and Minecraft services and an app whose
// outbound requests all go to them: the common ground of the tests that run
// the sign-in chain through the API (add_account, sign_ins, operator log).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "fakes/fake_services.hpp"
#include "integration/app/app_fixture.hpp"
#include "integration/app/log_capture.hpp"
#include "support/eventually.hpp"

namespace varnhold::test {

// The account a scripted sign-in chain adds.
inline const std::string new_uuid = "0123456789abcdef0123456789abcdef";

// Members are torn down last to first: the app stops before the fake, and the
// operator log is captured until the end.
struct SignInApp {
  // Starts the app with `accounts` stored; `adjust` may change the settings
  // that point at the fake. Sign-ins are stamped with `log_time`.
  void start(const std::vector<CachedAccount>& accounts = {},
             const std::function<void(Settings&)>& adjust = {}) {
    app = std::make_unique<TestApp>(default_users(), accounts, [&](AppState& state) {
      Settings settings = services.settings;
      if (adjust) adjust(settings);
      state.http_client = services.client;
      state.settings = std::make_shared<const Settings>(std::move(settings));
      state.sign_ins = std::make_shared<SignIns>([] { return log_time; });
    });
    idle_client_uses = services.client.use_count();
  }

  ClientResponse call(const std::string& method, const std::string& target,
                      const std::string& key = admin_key, std::string body = {}) {
    return app->send(request(method, target, {bearer(key)}, std::move(body)));
  }
  ClientResponse add_account(const std::string& key = admin_key, std::string body = "{}") {
    return call("POST", "/api/add_account", key, std::move(body));
  }

  // True once every sign-in task has let go of the HTTPS client.
  bool tasks_finished() const {
    return eventually([&] { return services.client.use_count() == idle_client_uses; });
  }

  LogCapture log;  // keeps the test's output free of the lines
  FakeServices services;
  std::unique_ptr<TestApp> app;
  long idle_client_uses = 0;
};

}  // namespace varnhold::test
