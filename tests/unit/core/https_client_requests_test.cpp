// The HTTPS client's requests as they leave and its answers as they come
// back: exactly our headers, bodies and URLs, no redirect followed, every
// complete answer a response whatever its status or framing.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/https_client.hpp"
#include "unit/core/https_client_fixture.hpp"

namespace varnhold {
namespace {
using test::RecordedRequest;
using test::ScriptedResponse;

// Drives a client against a scripted HTTPS server on loopback and compares what the server
// recorded, and what came back, with literal expectations. A test that expects an answer scripts
// it with enqueue or on, then calls send, and only afterwards reads the server's record. Refused
// input shows as an invalid_request error, and the unchanged record then proves that no request
// got as far as the server. Whole header lists are compared in order, case and value, with Host
// set apart because the client adds it. The form encoder is checked on its own, without client or
// server.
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

// One POST and what the server must record for it. The name is the trace label and also becomes
// the URL path, so names have to be distinct: the loop expects exactly one recorded request for
// each path.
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
    // The case sets no headers itself, so the expected Content-Type has to come from
    // set_form_body, and Content-Length from the sending side.
    set_form_body(form, {{"scope", "service::user.auth.xboxlive.com::MBI_SSL"},
                         {"client_id", "00000000402b5328"},
                         {"response_type", "device_code"}});
    // Written out by hand, so an encoder mistake cannot show up on both sides of the comparison.
    // Each of the four colons in the scope becomes %3A.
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
    // nlohmann::json keeps object keys sorted, so the text starts with Properties although
    // TokenType is given first, and SandboxId comes before UserTokens. The inner {"t"} is a list
    // of one element and becomes an array.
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
    // A POST without a body must still announce Content-Length: 0, and must not gain a
    // Content-Type.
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
    // The URL is known only here because the path is made from the name; this is why the loop
    // takes its cases by non-const reference.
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

// A space turns into '+', while a literal '+' turns into %2B, so the two stay distinct. Letters,
// digits and *-._ pass unchanged; the other characters tried here are escaped byte by byte in
// upper-case hex, so the two UTF-8 bytes C3 A9 give %C3%A9. Fields keep the given order, and an
// empty value keeps its '='.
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

TEST_F(HttpsClientTest, OwnHostReplacesTheClientsAndFramingHeadersAreRefused) {
  auto client = make_client();
  server_.enqueue("GET", "/host", answer(200));
  HttpsRequest own = get("/host");
  // The lower-case host stands in the middle but arrives first, in place of the default value with
  // the port. X-B covers an empty value, which libcurl drops from an ordinary "Name:" line unless
  // told otherwise.
  own.headers = {{"X-A", "1"}, {"host", "127.0.0.1"}, {"X-B", ""}};
  auto response = send(*client, own);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  auto seen = server_.requests("GET", "/host");
  ASSERT_EQ(seen.size(), 1u);
  // libcurl writes the name of the Host line itself.
  EXPECT_EQ(seen[0].headers, (HeaderList{{"Host", "127.0.0.1"}, {"X-A", "1"}, {"X-B", ""}}));

  // The length 5 is correct for "hello" and is refused all the same: the name of the header
  // decides, not its value. The second name is in lower case, so the match must ignore case.
  for (const HeaderList& headers :
       {HeaderList{{"Content-Length", "5"}}, HeaderList{{"transfer-encoding", "chunked"}}}) {
    HttpsRequest framed = get("/host");
    framed.method = "POST";
    framed.body = "hello";
    framed.headers = headers;
    auto refused = send(*client, framed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, HttpsErrc::invalid_request);
  }
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A CR LF inside a value would end the line and turn the rest into a header of its own. A space in
// a name and an empty name are malformed too, and all three must fail before anything is sent.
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

TEST_F(HttpsClientTest, OnlyHttpsUrlsAreFetched) {
  auto client = make_client();
  const std::string https = get("/").url;
  // Leaves host, port and path of the running server, so the http and ftp variants point at a port
  // that does answer. A client that tried them would reach something instead of failing for lack
  // of a listener.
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

TEST_F(HttpsClientTest, UrlsAreSplitIntoHostAndTarget) {
  auto client = make_client();
  const std::string port = std::to_string(server_.port());
  const std::string base = "https://127.0.0.1:" + port;
  struct Accepted {
    std::string url;
    std::string path;
    std::string query;
  };
  // An absent path becomes "/". The fragment is cut at the first '#', so the "?g" behind it never
  // joins the query. The scheme may be in upper case, and raw non-ASCII path bytes are sent
  // escaped, here in lower-case hex.
  const std::vector<Accepted> accepted = {
      {base, "/", ""},
      {base + "?a=1", "/", "a=1"},
      {base + "/p#fragment", "/p", ""},
      {base + "/q?x=y&z#f?g", "/q", "x=y&z"},
      {"HTTPS://127.0.0.1:" + port + "/upper", "/upper", ""},
      {base + "/caf\xC3\xA9", "/caf%c3%a9", ""},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    server_.enqueue("GET", c.path, answer(200, "ok"));
    HttpsRequest request;
    request.url = c.url;
    // The first two cases share the path "/", so the record is compared with the count before this
    // request, not with 1.
    const std::size_t before = server_.requests("GET", c.path).size();
    auto response = send(*client, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "ok");
    auto seen = server_.requests("GET", c.path);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().query, c.query);
    EXPECT_EQ(seen.back().header("Host"), "127.0.0.1:" + port);
  }
  const std::size_t served = server_.requests().size();
  // Refused are user information, even when empty before the '@', ports that are zero, above 65535
  // or not numeric, an unclosed IPv6 bracket, and a raw space, tab or newline.
  for (const std::string& url :
       {"https://user:pw@127.0.0.1:" + port + "/", "https://@127.0.0.1:" + port + "/",
        std::string("https://127.0.0.1:99999/"), std::string("https://127.0.0.1:0/"),
        std::string("https://127.0.0.1:x/"), std::string("https://[::1/"),
        std::string("https://bad host/"), base + "/a b", base + "/a\tb", base + "/a\nb"}) {
    SCOPED_TRACE(url);
    HttpsRequest request;
    request.url = url;
    auto response = send(*client, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, HttpsErrc::invalid_request);
    // The message must not repeat the password from the first URL.
    EXPECT_EQ(response.error().message.find("pw"), std::string::npos);
  }
  EXPECT_EQ(server_.requests().size(), served);
}

TEST_F(HttpsClientTest, RedirectIsReturnedUnchanged) {
  auto client = make_client();
  server_.enqueue("GET", "/from", answer(302, "moved", {{"Location", server_.url("/to")}}));
  // The target would answer 200 "to", so a client that followed the redirect would get a complete
  // but different response, and the checks below would notice.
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
    // Only the scripted headers are kept for the comparison, since the server may add lines of its
    // own. The repeated X-First must stay as two entries around x-second, neither merged nor
    // reordered.
    for (const auto& h : response->headers) {
      if (h.first.starts_with("X-") || h.first.starts_with("x-")) custom.push_back(h);
    }
    EXPECT_EQ(custom, (HeaderList{{"X-First", "1"}, {"x-second", "2"}, {"X-First", "3"}}));
  }
}

// The headers returned are the final head's and the trailers (informational
// heads are skipped), and a HEAD answer is complete without the body its
// length announces.
TEST_F(HttpsClientTest, AnswerHeadersAreTheFinalHeadsAndTrailers) {
  // The limit lies well above the 5 seconds allowed below, so a client that waits for bytes that
  // never come fails instead of passing slowly.
  auto client = make_client(with_timeout(std::chrono::seconds(15)));
  struct Case {
    const char* name;
    std::string method;
    std::string raw;
    unsigned status;
    std::string body;
    HeaderList headers;
  };
  // In the chunked case "3" brings abc, "2;x=y" brings de with its extension ignored, and "0" ends
  // the body, giving abcde. The X-T line after it is a trailer and is appended to the headers.
  const std::vector<Case> cases = {
      {"informational first",
       "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-B: 2\r\n\r\nok",
       201,
       "ok",
       {{"Content-Length", "2"}, {"X-B", "2"}}},
      {"chunked with extension and trailer",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       200,
       "abcde",
       {{"Transfer-Encoding", "chunked"}, {"X-T", "1"}}},
      {"HEAD with a length",
       "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       200,
       "",
       {{"Content-Length", "10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse raw;
    raw.raw = c.raw;
    server_.enqueue(c.method, "/framed", raw);
    HttpsRequest request = get("/framed");
    request.method = c.method;
    const auto started = std::chrono::steady_clock::now();
    auto response = send(*client, request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers, c.headers);
  }
}

}  // namespace
}  // namespace varnhold
