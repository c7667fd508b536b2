#include "http/h1_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string_view>

#include "http/connection.hpp"
#include "http/security_headers.hpp"
#include "request_helpers.hpp"

namespace varnhold::http {
namespace {

// The head written for each answer is the one Beast's own writer produces.
TEST(H1Head, MatchesBeastsLayoutByteForByte) {
  struct Case {
    unsigned status;
    unsigned version;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  for (const Case& c : {
           Case{200, 11, "", {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
           Case{404, 11, "", {}},
           Case{101, 11, "", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}},
           Case{299, 11, "", {{"x-a", "1"}, {"x-a", "2"}}},
           Case{503, 10, "Busy Now", {{"retry-after", "1"}, {"content-security-policy", ""}}},
       }) {
    Response response{static_cast<bhttp::status>(c.status), c.version};
    if (!c.reason.empty()) response.reason(c.reason);
    for (const auto& [name, value] : c.fields) response.insert(name, value);
    std::ostringstream beast;
    beast << response.base();
    EXPECT_EQ(serialize_head(response), beast.str()) << c.status;
  }
}

// The lines of `head` whose header name is `name` (any letter case).
std::size_t count_lines(std::string_view head, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        boost::beast::iequals(line.substr(0, name.size()), name)) {
      ++count;
    }
    at = end + 2;
  }
  return count;
}

// Over HTTP/1.1 the security headers are one prepared block written after the
// answer's fields: the same bytes Beast writes for the answer with the five
// set last, each once, whatever the handler set under their names.
TEST(H1Head, SecurityBlockIsWhatBeastWritesWithTheHeadersSetLast) {
  constexpr std::string_view origin = "https://avatars.example";
  const std::string csp = content_security_policy(origin);
  const Layer layer = security_headers(origin);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  for (const Fields& fields : {
           Fields{{"Content-Type", "application/json"}},
           Fields{{"Cache-Control", "public"},
                  {"x-content-type-options", "sniff"},
                  {"X-Content-Type-Options", "other"},
                  {"content-type", "text/plain"},
                  {"Referrer-Policy", "origin"},
                  {"PERMISSIONS-POLICY", "camera=*"},
                  {"Content-Security-Policy", "default-src *"},
                  {"X-Frame-Options", "DENY"}},
       }) {
    const Handler handler = [&fields](Request&) -> boost::asio::awaitable<Response> {
      Response response{bhttp::status::ok, 11};
      for (const auto& [name, value] : fields) response.insert(name, value);
      response.body() = "{}";
      co_return response;
    };
    Request request = test::make_request(bhttp::verb::get, "/");
    request.protocol = Protocol::http1;
    Response response = test::run_async(layer(request, handler));
    frame_response(response, false);  // as the connection does after the layers
    ASSERT_NE(response.appended_headers, nullptr);

    Response expected = response;
    expected.appended_headers = nullptr;
    apply_security_headers(expected, csp);
    std::ostringstream beast;
    beast << expected.base();
    const std::string head = serialize_head(response);
    EXPECT_EQ(head, beast.str()) << fields.size();
    for (std::string_view name :
         {"cache-control", "content-security-policy", "x-content-type-options", "referrer-policy",
          "permissions-policy"}) {
      EXPECT_EQ(count_lines(head, name), 1u) << name;
    }
    EXPECT_EQ(head.find("public"), std::string::npos);
    EXPECT_EQ(head.find("sniff\r\n"), head.find("nosniff\r\n") + 2);
    EXPECT_EQ(head.find("camera=*"), std::string::npos);
    EXPECT_EQ(head.find("default-src *"), std::string::npos);
    // Headers outside the five are the handler's to keep.
    EXPECT_EQ(count_lines(head, "x-frame-options"), fields.size() > 1 ? 1u : 0u);
  }
}

// Over HTTP/2 they stay fields, the same names and values in the same order.
TEST(H1Head, SecurityHeadersAreFieldsOverHttp2) {
  constexpr std::string_view origin = "https://avatars.example";
  const Layer layer = security_headers(origin);
  const Handler handler = [](Request&) -> boost::asio::awaitable<Response> {
    Response response = make_response(bhttp::status::ok);
    response.insert(bhttp::field::cache_control, "public");
    co_return response;
  };
  Request request = test::make_request(bhttp::verb::get, "/");
  request.protocol = Protocol::http2;
  Response response = test::run_async(layer(request, handler));
  EXPECT_EQ(response.appended_headers, nullptr);
  const HeaderBlock block = security_header_block(content_security_policy(origin));
  std::vector<std::pair<std::string, std::string>> set;
  for (const auto& field : response) {
    if (field.name() != bhttp::field::content_length) {
      set.emplace_back(field.name_string(), field.value());
    }
  }
  EXPECT_EQ(set, block.fields);
  EXPECT_EQ(response.count(bhttp::field::cache_control), 1u);
}

// A line break in a value would end the header block early and let the rest
// of the value pass for headers of its own: debug builds stop there.
#ifndef NDEBUG
TEST(H1HeadDeathTest, StopsAtALineBreakInAValue) {
  for (const char* value : {"a\r\nset-cookie: x=1", "a\nb", "a\rb"}) {
    Response response{bhttp::status::ok, 11};
    response.set("x-echo", value);
    EXPECT_DEATH(serialize_head(response), "CR or LF") << value;
  }
}
#endif

}  // namespace
}  // namespace varnhold::http
