#include "http/h1_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <sstream>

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
