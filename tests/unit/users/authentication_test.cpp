/*
 * Checks how a key is taken from a request and what a user may touch. bearer_token judges an
 * authorization value by form and length alone, without looking the key up. may_use_account
 * decides whether a given user may use an account UUID.
 */
#include "users/authentication.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnhold {
namespace {

TEST(BearerToken, FormAndLengthBoundaries) {
  struct Row {
    std::string value;
    std::optional<std::string> token;
  };
  const std::string k32(32, 'k');
  const std::string k256(256, 'k');
  const std::vector<Row> rows = {
      {"Bearer " + k32, k32},
      {"Bearer " + k256, k256},
      {"Bearer " + std::string(31, 'k'), std::nullopt},
      {"Bearer " + std::string(257, 'k'), std::nullopt},
      {"bearer " + k32, std::nullopt},
      {"BEARER " + k32, std::nullopt},
      {"Bearer" + k32, std::nullopt},
      {"Basic " + k32, std::nullopt},
      {"", std::nullopt},
      {"Bearer ", std::nullopt},
      // Not trimmed: the extra space is part of the token.
      {"Bearer  " + std::string(31, 'k'), " " + std::string(31, 'k')},
      {"Bearer " + std::string(31, 'k') + " ", std::string(31, 'k') + " "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    auto token = bearer_token(row.value);
    // The token is copied into a std::string so that both sides are optionals of the same type and
    // absence compares equal to absence.
    EXPECT_EQ(token ? std::optional<std::string>(*token) : std::nullopt, row.token);
  }
}

TEST(MayUseAccount, AdministratorsAnyOthersTheirOwnInAnyForm) {
  const std::string own = "0123456789abcdef0123456789abcdef";
  User admin{
      .username = "a", .api_key = {}, .api_key_hash = {}, .salt = {}, .uuids = {}, .admin = true};
  User user{.username = "u",
            .api_key = {},
            .api_key_hash = {},
            .salt = {},
            .uuids = {own},
            .admin = false};
  EXPECT_TRUE(may_use_account(admin, "ffffffffffffffffffffffffffffffff"));
  EXPECT_TRUE(may_use_account(user, own));
  // The stored form is lowercase without hyphens, so the two spellings have to be brought to one
  // form before they can match.
  EXPECT_TRUE(may_use_account(user, "01234567-89AB-CDEF-0123-456789ABCDEF"));
  EXPECT_FALSE(may_use_account(user, "ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(may_use_account(user, "not a uuid"));
}

}  // namespace
}  // namespace varnhold
