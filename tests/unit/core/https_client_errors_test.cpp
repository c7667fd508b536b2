// How the HTTPS client names a failure: no answer (transport), an answer
// whose body broke off (body_unreadable), a name that does not resolve.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/https_client.hpp"
#include "support/loopback_server.hpp"
#include "unit/core/https_client_fixture.hpp"

namespace varnhold {
namespace {
using test::ScriptedResponse;

// The head arrived, the body broke off: told apart from no answer at all.
TEST_F(HttpsClientTest, BodyCutOffIsUnreadableNotUnreachable) {
  auto client = make_client();
  ScriptedResponse cut = answer(200, "partial");
  cut.declared_content_length = 100;
  cut.cut_after_sending = true;
  server_.enqueue("GET", "/cut", cut);
  auto response = send(*client, get("/cut"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::body_unreadable) << response.error().message;
  ScriptedResponse gone = answer(200, "");
  gone.close_connection = true;
  server_.enqueue("GET", "/gone", gone);
  auto nothing = send(*client, get("/gone"));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code, HttpsErrc::transport);
}

TEST_F(HttpsClientTest, UnreachablePortIsATransportError) {
  const std::uint16_t port = test::unused_loopback_port();
  auto client = make_client();
  HttpsRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport);
  EXPECT_FALSE(response.error().message.empty());
}

// Runs inside a network namespace with loopback only: lookups fail at once.
TEST_F(HttpsClientTest, UnknownNamesAreTransportErrors) {
  auto client = make_client();
  struct Case {
    HeaderList env;
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "https://no-such-host.invalid/", "Could not resolve host: no-such-host.invalid"},
      {{{"https_proxy", "http://no-such-proxy.invalid:3128"}},
       get("/").url,
       "Could not resolve proxy: no-such-proxy.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScopedEnv env(c.env);
    HttpsRequest request;
    request.url = c.url;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::transport);
    EXPECT_EQ(response.error().message, c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace varnhold
