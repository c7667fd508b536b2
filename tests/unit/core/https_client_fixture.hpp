#pragma once
// What the HTTPS client's tests share: a client trusting a test CA, the
// scripted HTTPS server it talks to, and small builders of answers and
// requests. Each https_client_*_test.cpp covers one side of our use of
// libcurl (requests, limits and timeouts, TLS, proxies, lifetime).

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/https_client.hpp"
#include "fakes/fake_https_server.hpp"
#include "support/proxy_env.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace varnhold {

inline constexpr std::size_t kCap = 1'048'576;

inline test::ScriptedResponse answer(unsigned status, std::string body = {},
                                     HeaderList headers = {}) {
  test::ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

inline test::ScriptedResponse delayed(std::chrono::milliseconds delay) {
  test::ScriptedResponse response;
  response.delay = delay;
  return response;
}

inline HttpsClientOptions with_timeout(std::chrono::milliseconds timeout) {
  HttpsClientOptions options;
  options.request_timeout = timeout;
  return options;
}

inline HeaderList without_host(const HeaderList& headers) {
  HeaderList out;
  for (const auto& h : headers) {
    if (h.first != "Host") out.push_back(h);
  }
  return out;
}

// Sets environment variables for one scope (the suite starts with none of the
// proxy variables set).
class ScopedEnv {
 public:
  explicit ScopedEnv(HeaderList variables) : variables_(std::move(variables)) {
    for (const auto& [name, value] : variables_) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : variables_) unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  HeaderList variables_;
};

// A listener that never accepts: the kernel completes the TCP handshake, the
// TLS one never comes.
class SilentListener {
 public:
  SilentListener() : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // A client's connection waits in the queue: its TCP handshake is done.
  bool has_waiting_connection() {
    pollfd listener{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&listener, 1, 0) == 1;
  }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client honours these; the tests talk to loopback only.
    test::clear_proxy_environment();
  }

  std::shared_ptr<HttpsClient> make_client(HttpsClientOptions options = {}) {
    if (!options.ca_file) options.ca_file = ca_.certificate_file();
    auto client = HttpsClient::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().message;
    return *client;
  }

  Result<HttpsResponse> send(HttpsClient& client, HttpsRequest request) {
    return test::run_async(client.request(std::move(request)));
  }

  HttpsRequest get(std::string_view path) {
    HttpsRequest request;
    request.url = server_.url(path);
    return request;
  }

  test::TestCa ca_;
  test::FakeHttpsServer server_{ca_};
};

}  // namespace varnhold
