// The HTTPS client's connections and its own life: requests from many
// executors at once, the client destroyed or cancelled with requests in
// flight, connections kept for GETs and never reused by a POST.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/https_client.hpp"
#include "support/eventually.hpp"
#include "unit/core/https_client_fixture.hpp"

namespace varnhold {
namespace {
namespace asio = boost::asio;
using test::RecordedRequest;
using test::ScriptedResponse;

TEST_F(HttpsClientTest, ManyConcurrentRequestsFromTwoContexts) {
  auto client = make_client();
  server_.on("GET", "/echo", [](const RecordedRequest& r) {
    ScriptedResponse echo = delayed(std::chrono::milliseconds(20));
    echo.body = r.query;
    return echo;
  });
  constexpr int kPerContext = 25;
  asio::io_context contexts[2];
  std::vector<std::optional<Result<HttpsResponse>>> results(2 * kPerContext);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kPerContext; ++i) {
      const int index = c * kPerContext + i;
      HttpsRequest request = get("/echo?n=" + std::to_string(index));
      asio::co_spawn(contexts[c], client->request(std::move(request)),
                     [&results, index](std::exception_ptr, Result<HttpsResponse> r) {
                       results[static_cast<std::size_t>(index)].emplace(std::move(r));
                     });
    }
  }
  std::thread other([&] { contexts[1].run(); });
  contexts[0].run();
  other.join();

  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value()) << (*results[i]).error().message;
    EXPECT_EQ((*results[i])->body, "n=" + std::to_string(i));
  }
  EXPECT_EQ(server_.requests().size(), results.size());
}

// Requests from a multi-threaded executor share nothing but the client.
TEST_F(HttpsClientTest, RequestsFromAThreadPool) {
  auto client = make_client();
  server_.on("GET", "/pool", [](const RecordedRequest& r) { return answer(200, r.query); });
  constexpr int kRequests = 16;
  asio::thread_pool pool(2);
  std::mutex mutex;
  std::vector<std::optional<Result<HttpsResponse>>> results(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    HttpsRequest request = get("/pool?n=" + std::to_string(i));
    asio::co_spawn(pool, client->request(std::move(request)),
                   [&, i](std::exception_ptr, Result<HttpsResponse> r) {
                     std::lock_guard lock(mutex);
                     results[static_cast<std::size_t>(i)].emplace(std::move(r));
                   });
  }
  pool.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const auto& result = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << (*result).error().message;
    EXPECT_EQ((*result)->body, "n=" + std::to_string(i));
  }
}

TEST_F(HttpsClientTest, DestroyingTheClientCompletesRequestsInFlight) {
  auto client = make_client();
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));
  asio::io_context context;
  std::optional<Result<HttpsResponse>> result;
  asio::co_spawn(
      context, client->request(get("/slow")),
      [&result](std::exception_ptr, Result<HttpsResponse> r) { result.emplace(std::move(r)); });
  std::thread runner([&] { context.run(); });
  ASSERT_TRUE(test::eventually([&] { return !server_.requests().empty(); }));
  ASSERT_EQ(server_.requests().size(), 1u);

  client.reset();
  runner.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpsErrc::shut_down);
}

// An owner whose executors go away before the client does (a fake's client
// shared with a short-lived app) hands its requests back first; the client
// still serves the requests that follow.
TEST_F(HttpsClientTest, CancellingHandsBackRequestsInFlightAndKeepsTheClient) {
  auto client = make_client();
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));
  std::optional<Result<HttpsResponse>> result;
  {
    asio::io_context context;
    asio::co_spawn(
        context, client->request(get("/slow")),
        [&result](std::exception_ptr, Result<HttpsResponse> r) { result.emplace(std::move(r)); });
    std::thread runner([&] { context.run(); });
    ASSERT_TRUE(test::eventually([&] { return !server_.requests().empty(); }));
    client->cancel_all();
    runner.join();  // the cancelled request was the context's last work
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpsErrc::shut_down);

  server_.enqueue("GET", "/after", answer(200, "still here"));
  asio::io_context context;
  std::optional<Result<HttpsResponse>> later;
  asio::co_spawn(
      context, client->request(get("/after")),
      [&later](std::exception_ptr, Result<HttpsResponse> r) { later.emplace(std::move(r)); });
  context.run();
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(later->has_value()) << later->error().message;
  EXPECT_EQ((*later)->body, "still here");
}

TEST_F(HttpsClientTest, DestroyingTheClientEndsAHandshakeInFlight) {
  SilentListener silent;
  auto client = make_client();
  asio::io_context context;
  std::optional<Result<HttpsResponse>> result;
  HttpsRequest request;
  request.url = silent.url();
  asio::co_spawn(
      context, client->request(request),
      [&result](std::exception_ptr, Result<HttpsResponse> r) { result.emplace(std::move(r)); });
  // Once the listener holds the connection, the request waits for the
  // server's hello.
  ASSERT_TRUE(test::eventually([&] {
    context.poll();  // the request starts on the context
    return silent.has_waiting_connection();
  }));
  context.poll();
  ASSERT_FALSE(result.has_value());

  client.reset();
  context.run();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpsErrc::shut_down);
}

TEST_F(HttpsClientTest, GetsReuseOneConnectionAndPostsTakeTheirOwn) {
  auto client = make_client();
  server_.on("GET", "/profile",
             [](const RecordedRequest&) { return test::json_response(200, R"({"id":"x"})"); });
  server_.on("POST", "/poll", [](const RecordedRequest&) {
    return test::json_response(400, R"({"error":"authorization_pending"})");
  });
  constexpr std::size_t kRounds = 3;
  for (std::size_t i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto fetched = send(*client, get("/profile"));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_EQ(fetched->status, 200u);
  }
  EXPECT_EQ(server_.connections(), 1u);
  for (std::size_t i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    HttpsRequest poll = get("/poll");
    poll.method = "POST";
    set_form_body(poll, {{"device_code", "d"}});
    auto response = send(*client, poll);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 400u);
  }
  EXPECT_EQ(server_.requests("POST", "/poll").size(), kRounds);
  // Each POST had a connection of its own; the GETs' connection stayed one.
  EXPECT_EQ(server_.connections(), 1u + kRounds);
  auto again = send(*client, get("/profile"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(server_.connections(), 1u + kRounds);
}

// A connection that dies after reading a POST, before any byte of the answer:
// libcurl would resend a request that went out on a reused connection. A POST
// reaches the service once, and the caller learns that no answer came.
TEST_F(HttpsClientTest, PostIsNeverSentTwice) {
  auto client = make_client();
  server_.on("GET", "/warm", [](const RecordedRequest&) { return answer(204); });
  server_.on("POST", "/token", [](const RecordedRequest&) {
    ScriptedResponse dropped = answer(200);
    dropped.close_connection = true;
    return dropped;
  });
  // A kept connection that a resend would ride on.
  auto warm = send(*client, get("/warm"));
  ASSERT_TRUE(warm.has_value()) << warm.error().message;

  HttpsRequest refresh = get("/token");
  refresh.method = "POST";
  set_form_body(refresh, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
  auto response = send(*client, refresh);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport) << response.error().message;
  EXPECT_EQ(server_.requests("POST", "/token").size(), 1u);
}

}  // namespace
}  // namespace varnhold
