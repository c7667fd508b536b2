#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <sstream>

#include "http/h1_connection.hpp"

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

}  // namespace
}  // namespace varnhold::http
