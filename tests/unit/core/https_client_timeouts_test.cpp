// The HTTPS client's time limits: the connect limit inside the request's,
// which bounds the whole request, and what a limit that passed is called.

#include <gtest/gtest.h>

#include <chrono>

#include "core/https_client.hpp"
#include "unit/core/https_client_fixture.hpp"

namespace varnhold {
namespace {
using test::ScriptedResponse;

TEST_F(HttpsClientTest, WholeRequestTimeLimitApplies) {
  auto client = make_client(with_timeout(std::chrono::milliseconds(300)));
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));

  auto response = send(*client, get("/slow"));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::timed_out) << response.error().message;
}

TEST_F(HttpsClientTest, ConnectTimeLimitCoversTheHandshake) {
  SilentListener silent;
  HttpsClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(300);
  auto client = make_client(options);
  HttpsRequest request;
  request.url = silent.url();
  const auto started = std::chrono::steady_clock::now();

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::timed_out) << response.error().message;
  EXPECT_NE(response.error().message.find("connecting"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The request time limit counts from the start: a connect phase that uses up
// its own limit does not start the request's afresh.
TEST_F(HttpsClientTest, RequestTimeLimitCoversTheConnectPhase) {
  SilentListener silent;
  HttpsClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = std::chrono::milliseconds(400);
  auto client = make_client(options);
  HttpsRequest request;
  request.url = silent.url();
  const auto started = std::chrono::steady_clock::now();

  auto response = send(*client, request);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::timed_out) << response.error().message;
  EXPECT_NE(response.error().message.find("400 ms"), std::string::npos) << response.error().message;
  // libcurl measures its limits on its own clock, to the millisecond, so by
  // ours the request may end a fraction of a millisecond early (399.9 ms was
  // seen); what matters is that the connect phase did not end it at once.
  EXPECT_GE(elapsed, std::chrono::milliseconds(390));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

// The head arrived, then the body stalled until the time limit: an answer
// that cannot be read (a device-code poll goes on), not a service that did
// not answer.
TEST_F(HttpsClientTest, BodyStalledAfterTheHeadIsUnreadable) {
  auto client = make_client(with_timeout(std::chrono::milliseconds(400)));
  ScriptedResponse stalled = answer(200, "partial");
  stalled.declared_content_length = 100;  // and the connection is held open
  server_.enqueue("POST", "/stalled", stalled);
  HttpsRequest request = get("/stalled");
  request.method = "POST";

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::body_unreadable) << response.error().message;
}

}  // namespace
}  // namespace varnhold
