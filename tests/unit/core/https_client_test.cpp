#include "core/https_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_https_server.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace varnhold {
namespace {
namespace asio = boost::asio;
using test::FakeHttpsServer;
using test::RecordedRequest;
using test::ScriptedResponse;

constexpr std::size_t kCap = 1'048'576;

ScriptedResponse answer(unsigned status, std::string body = {}, HeaderList headers = {}) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

ScriptedResponse delayed(std::chrono::milliseconds delay) {
  ScriptedResponse response;
  response.delay = delay;
  return response;
}

HttpsClientOptions with_timeout(std::chrono::milliseconds timeout) {
  HttpsClientOptions options;
  options.request_timeout = timeout;
  return options;
}

HeaderList without_host(const HeaderList& headers) {
  HeaderList out;
  for (const auto& h : headers) {
    if (h.first != "Host") out.push_back(h);
  }
  return out;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client honours these; the tests talk to loopback only.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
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
  FakeHttpsServer server_{ca_};
};

TEST_F(HttpsClientTest, SendsExactlyTheGivenHeadersInOrder) {
  auto client = make_client();
  server_.enqueue("GET", "/minecraft/profile", test::json_response(200, R"({"id":"x"})"));
  HttpsRequest request = get("/minecraft/profile?a=1");
  request.headers = {
      {"X-Trace", "1"}, {"Authorization", "Bearer tok en"}, {"accept", "text/plain"}};

  auto response = send(*client, request);

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, R"({"id":"x"})");
  EXPECT_EQ(response->header("content-type"), "application/json");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/minecraft/profile");
  EXPECT_EQ(seen[0].query, "a=1");
  ASSERT_FALSE(seen[0].headers.empty());
  EXPECT_EQ(seen[0].headers.front().first, "Host");
  EXPECT_EQ(without_host(seen[0].headers), request.headers);
  EXPECT_EQ(seen[0].body, "");
}

struct BodyCase {
  const char* name;
  HttpsRequest request;
  std::string body;
  HeaderList headers;  // as received, without Host
};

TEST_F(HttpsClientTest, PostBodiesArriveByteForByte) {
  auto client = make_client();
  std::vector<BodyCase> cases;
  {
    HttpsRequest form;
    form.method = "POST";
    set_form_body(form, {{"scope", "service::user.auth.xboxlive.com::MBI_SSL"},
                         {"client_id", "00000000402b5328"},
                         {"response_type", "device_code"}});
    std::string body =
        "scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&client_id=00000000402b5328"
        "&response_type=device_code";
    cases.push_back({"form",
                     form,
                     body,
                     {{"Content-Type", "application/x-www-form-urlencoded"},
                      {"Content-Length", std::to_string(body.size())}}});
  }
  {
    HttpsRequest json;
    json.method = "POST";
    json.headers = {{"Accept", "application/json"}};
    set_json_body(json,
                  nlohmann::json{{"TokenType", "JWT"},
                                 {"Properties", {{"UserTokens", {"t"}}, {"SandboxId", "RETAIL"}}}});
    std::string body =
        R"({"Properties":{"SandboxId":"RETAIL","UserTokens":["t"]},"TokenType":"JWT"})";
    cases.push_back({"json",
                     json,
                     body,
                     {{"Accept", "application/json"},
                      {"Content-Type", "application/json"},
                      {"Content-Length", std::to_string(body.size())}}});
  }
  {
    HttpsRequest empty;
    empty.method = "POST";
    empty.headers = {{"Authorization", "Bearer abc"}};
    cases.push_back(
        {"empty", empty, "", {{"Authorization", "Bearer abc"}, {"Content-Length", "0"}}});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    server_.enqueue("POST", path, answer(204));
    c.request.url = server_.url(path);
    auto response = send(*client, c.request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 204u);
    auto seen = server_.requests("POST", path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(without_host(seen[0].headers), c.headers);
  }
}

TEST(FormUrlencoded, EncodesLikeHtmlForms) {
  struct Case {
    HeaderList fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"a", "b"}, {"c", ""}}, "a=b&c="},
      {{{"k y", "a b+c&d=e"}}, "k+y=a+b%2Bc%26d%3De"},
      {{{"keep", "AZaz09*-._"}}, "keep=AZaz09*-._"},
      {{{"enc", "~!'()/:;?@"}}, "enc=%7E%21%27%28%29%2F%3A%3B%3F%40"},
      {{{"utf8", "\xC3\xA9"}}, "utf8=%C3%A9"},
      {{{"z", "1"}, {"a", "2"}}, "z=1&a=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded(c.fields), c.expected);
}

TEST_F(HttpsClientTest, RedirectIsReturnedUnchanged) {
  auto client = make_client();
  server_.enqueue("GET", "/from", answer(302, "moved", {{"Location", server_.url("/to")}}));
  server_.on("GET", "/to", [](const RecordedRequest&) { return answer(200, "to"); });

  auto response = send(*client, get("/from"));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->header("location"), server_.url("/to"));
  EXPECT_EQ(response->body, "moved");
  EXPECT_TRUE(server_.requests("GET", "/to").empty());
}

TEST_F(HttpsClientTest, ErrorStatusesAreResponsesWithHeadersInOrder) {
  auto client = make_client();
  for (unsigned status : {401u, 404u, 429u, 500u}) {
    SCOPED_TRACE(status);
    server_.enqueue(
        "GET", "/status",
        answer(status, "failure body", {{"X-First", "1"}, {"x-second", "2"}, {"X-First", "3"}}));
    auto response = send(*client, get("/status"));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "failure body");
    HeaderList custom;
    for (const auto& h : response->headers) {
      if (h.first.starts_with("X-") || h.first.starts_with("x-")) custom.push_back(h);
    }
    EXPECT_EQ(custom, (HeaderList{{"X-First", "1"}, {"x-second", "2"}, {"X-First", "3"}}));
  }
}

TEST_F(HttpsClientTest, BodyCapAllowsExactlyTheCap) {
  auto client = make_client();
  struct Case {
    bool chunked;
    std::size_t size;
    bool fits;
  };
  for (const Case c : {Case{false, kCap, true}, Case{false, kCap + 1, false},
                       Case{true, kCap, true}, Case{true, kCap + 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "chunked=" << c.chunked << " size=" << c.size);
    ScriptedResponse body = answer(200, std::string(c.size, 'c'));
    body.chunked = c.chunked;
    server_.enqueue("POST", "/player/certificates", body);
    HttpsRequest request = get("/player/certificates");
    request.method = "POST";
    request.max_body_bytes = kCap;
    auto response = send(*client, request);
    if (c.fits) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
    }
  }
}

// A request without its own cap still has one.
TEST_F(HttpsClientTest, EveryAnswerIsCapped) {
  auto client = make_client();
  for (const std::size_t size : {default_max_body_bytes, default_max_body_bytes + 1}) {
    server_.enqueue("GET", "/big", answer(200, std::string(size, 'b')));
    auto response = send(*client, get("/big"));
    if (size == default_max_body_bytes) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body.size(), size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().code, HttpsErrc::body_too_large);
    }
  }
}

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

TEST_F(HttpsClientTest, OnlyHttpsUrlsAreFetched) {
  auto client = make_client();
  const std::string https = get("/").url;
  const std::string rest = https.substr(std::string_view("https://").size());
  for (const std::string& url : {"http://" + rest, "HTTP://" + rest, "ftp://" + rest,
                                 std::string("file:///etc/passwd"), "//" + rest, rest}) {
    HttpsRequest request = get("/");
    request.url = url;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().code, HttpsErrc::invalid_request) << url;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, DeclaredLengthOverCapFailsBeforeTheBody) {
  // The server declares far more than it sends and keeps the connection open:
  // only a check of the declared length ends this before the time limit.
  auto client = make_client(with_timeout(std::chrono::seconds(15)));
  for (std::uint64_t declared : {std::uint64_t{kCap + 1}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(declared);
    ScriptedResponse lying = answer(200, "short");
    lying.declared_content_length = declared;
    server_.enqueue("POST", "/player/certificates", lying);
    HttpsRequest request = get("/player/certificates");
    request.method = "POST";
    request.max_body_bytes = kCap;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::body_too_large) << response.error().message;
  }
}

TEST_F(HttpsClientTest, UnreachablePortIsATransportError) {
  std::uint16_t port = 0;
  {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto client = make_client();
  HttpsRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto response = send(*client, request);

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport);
  EXPECT_FALSE(response.error().message.empty());
}

TEST_F(HttpsClientTest, UntrustedCertificateIsRefused) {
  test::TestCa other;
  server_.on("GET", "/", [](const RecordedRequest&) { return answer(200); });
  for (const auto& ca_file :
       {std::optional<std::filesystem::path>{}, std::optional{other.certificate_file()}}) {
    HttpsClientOptions options;
    options.ca_file = ca_file;
    auto created = HttpsClient::create(options);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto response = send(**created, get("/"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::transport);
    EXPECT_NE(response.error().message.find("certificate"), std::string::npos)
        << response.error().message;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, WholeRequestTimeLimitApplies) {
  auto client = make_client(with_timeout(std::chrono::milliseconds(300)));
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));

  auto response = send(*client, get("/slow"));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::timed_out) << response.error().message;
}

TEST_F(HttpsClientTest, ClosedConnectionIsATransportError) {
  auto client = make_client();
  ScriptedResponse close = answer(200);
  close.close_connection = true;
  server_.enqueue("GET", "/close", close);

  auto response = send(*client, get("/close"));

  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, HttpsErrc::transport);
}

TEST_F(HttpsClientTest, HeaderInjectionIsRefusedBeforeSending) {
  auto client = make_client();
  for (const HeaderList& headers : {HeaderList{{"Authorization", "Bearer a\r\nX-Evil: 1"}},
                                    HeaderList{{"Bad Name", "v"}}, HeaderList{{"", "v"}}}) {
    HttpsRequest request = get("/");
    request.headers = headers;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::invalid_request);
  }
  EXPECT_TRUE(server_.requests().empty());
}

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

TEST_F(HttpsClientTest, DestroyingTheClientCompletesRequestsInFlight) {
  auto client = make_client();
  server_.enqueue("GET", "/slow", delayed(std::chrono::seconds(30)));
  asio::io_context context;
  std::optional<Result<HttpsResponse>> result;
  asio::co_spawn(
      context, client->request(get("/slow")),
      [&result](std::exception_ptr, Result<HttpsResponse> r) { result.emplace(std::move(r)); });
  std::thread runner([&] { context.run(); });
  for (int i = 0; i < 1000 && server_.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_.requests().size(), 1u);

  client.reset();
  runner.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpsErrc::shut_down);
}

TEST(HttpsClientCreate, MissingCaFileIsAnError) {
  HttpsClientOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  auto client = HttpsClient::create(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().message.find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace varnhold
