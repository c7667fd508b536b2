#include "app/responses.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace varnhold {
namespace {

// The session answer written straight into the body is byte for byte what
// the JSON document gives, escaping included; text that is not UTF-8 is
// still refused the same way.
TEST(UserJsonResponse, SameBytesAsTheDocument) {
  const std::vector<User> users = {
      {.username = "user10", .uuids = {}, .admin = false},
      {.username = "admin", .uuids = {"3c7a1d8e-0b2f-4e7a-9c3d-5f1e2a4b6c8d"}, .admin = true},
      {.username = "two", .uuids = {"a", "b"}, .admin = false},
      {.username = "q\"uote\\back", .uuids = {"\x01\x1f\x7f"}, .admin = false},
      {.username = "\b\t\n\f\r", .uuids = {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}, .admin = true},
      {.username = "bad\xff", .uuids = {}, .admin = false},
      {.username = "ok", .uuids = {"bad\xc3"}, .admin = false},
  };
  for (const User& user : users) {
    const http::Response fast = user_json_response(user);
    const http::Response slow = json_response(user_response(user));
    EXPECT_EQ(fast.result_int(), slow.result_int()) << user.username;
    EXPECT_EQ(fast.body(), slow.body()) << user.username;
    EXPECT_EQ(fast[http::bhttp::field::content_type], slow[http::bhttp::field::content_type]);
    EXPECT_EQ(fast[http::bhttp::field::content_length], slow[http::bhttp::field::content_length]);
  }
}

}  // namespace
}  // namespace varnhold
