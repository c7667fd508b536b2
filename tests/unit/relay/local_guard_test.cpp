// What `serve` takes as a program's request: the Host naming the listener,
// the JSON media type.

#include "relay/local_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

// Runs two request checks over tables of inputs, each row holding the verdict expected for it.
// names_listener gets a Host value and the bound endpoint, and must accept only a host and port
// that fit that endpoint. is_json_media_type gets the media type value and must accept
// application/json whatever its letter case or parameters. The tables share no state, and a row
// that fails prints its input while the later rows still run.
TEST(LocalGuard, HostNamesTheListener) {
  const tcp::endpoint v4(make_address("127.0.0.1"), 25580);
  const tcp::endpoint v6(make_address("::1"), 25580);
  const tcp::endpoint other(make_address("127.0.0.2"), 25580);
  const tcp::endpoint port80(make_address("127.0.0.1"), 80);
  struct Case {
    std::string host;
    // A reference to one of the endpoints above, which are declared before the table and so
    // outlive it.
    const tcp::endpoint& bound;
    bool names;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:25580", v4, true},
      {" 127.0.0.1:25580\t", v4, true},
      {"localhost:25580", v4, true},
      {"LocalHost:25580", v4, true},
      {"localhost:25580", v6, true},
      {"[::1]:25580", v6, true},
      {"[0:0:0:0:0:0:0:1]:25580", v6, true},
      {"127.0.0.2:25580", other, true},
      {"127.0.0.1", port80, true},
      {"localhost", port80, true},
      {"127.0.0.1:80", port80, true},
      // Another port, or none where the port is not 80.
      {"127.0.0.1:25581", v4, false},
      {"127.0.0.1:025580", v4, false},
      {"127.0.0.1", v4, false},
      {"127.0.0.1:", v4, false},
      {"localhost", v4, false},
      {"[::1]", v6, false},
      {"127.0.0.1:+25580", v4, false},
      // Another address or name: what a rebound DNS name sends.
      {"127.0.0.2:25580", v4, false},
      {"[::1]:25580", v4, false},
      {"127.0.0.1:25580", v6, false},
      {"::1:25580", v6, false},
      {"[127.0.0.1]:25580", v4, false},
      {"[::1]x25580", v6, false},
      {"evil.example:25580", v4, false},
      {"localhost.:25580", v4, false},
      {"localhost.evil.example:25580", v4, false},
      {"127.0.0.1.nip.io:25580", v4, false},
      {"0x7f.0.0.1:25580", v4, false},
      {"2130706433:25580", v4, false},
      {"", v4, false},
      {":25580", v4, false},
      {"[]:25580", v6, false},
      {"[::1:25580", v6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_listener(c.host, c.bound), c.names)
        << "'" << c.host << "' for " << c.bound.address().to_string() << ":" << c.bound.port();
  }
}

// The type has to match whole, up to the semicolon: application/json5 is refused despite its
// prefix, and so is a comma-separated list. Blanks may surround the type but not split it.
TEST(LocalGuard, JsonMediaType) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {" application/json ; charset=utf-8", true},
      // What forms and no-cors fetches can send.
      {"text/plain", false},
      {"text/plain; charset=utf-8", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      // Near misses.
      {"", false},
      {"application/json5", false},
      {"application/jsonp", false},
      {"application/problem+json", false},
      {"text/json", false},
      {"application/json, text/plain", false},
      {"application/ json", false},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(is_json_media_type(value), json) << "'" << value << "'";
  }
}

}  // namespace
}  // namespace varnhold::relay
