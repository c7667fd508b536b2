/*
 * Checks how API keys are made, judged, hashed and moved out of plain text. The random text tests
 * come first; then the digest is pinned to known SHA-256 values, and the key rules to their length
 * and character limits. The migration tests join these pieces: a plain key is validated, hashed
 * with the user's salt or a generated one, and then removed from the record.
 */
#include "users/api_keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace varnhold {
namespace {

// An empty string passes, as nothing in it falls outside the alphabet, so callers check the length
// separately.
bool all_alphanumeric(const std::string& s) {
  return s.find_first_not_of(alphanumeric_alphabet) == std::string::npos;
}

TEST(AlphanumericChar, TopSixBitsIndexTheAlphabetAndSixtyTwoUpAreRejected) {
  struct Case {
    std::uint32_t draw;
    std::optional<char> expected;
  };
  // The index is draw >> 26: 0x03FFFFFF gives 0, 0x04000000 gives 1, 0xF7FFFFFF gives 61 and
  // 0xF8000000 gives 62. Six bits have 64 values for 62 characters; wrapping the last two round
  // would make A and B twice as likely, so they yield nothing.
  const Case cases[] = {
      {0x00000000u, 'A'},
      {0x03FFFFFFu, 'A'},
      {0x04000000u, 'B'},
      {25u << 26, 'Z'},
      {26u << 26, 'a'},
      {51u << 26, 'z'},
      {52u << 26, '0'},
      {0xF7FFFFFFu, '9'},
      {0xF8000000u, std::nullopt},
      {63u << 26, std::nullopt},
      {0xFFFFFFFFu, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(alphanumeric_char(c.draw), c.expected) << c.draw;
}

TEST(RandomAlphanumeric, GivesTheRequestedLengthFromTheAlphabetOnly) {
  for (std::size_t length : {0u, 1u, 32u, 40u, 48u, 1000u}) {
    std::string text = random_alphanumeric(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_TRUE(all_alphanumeric(text)) << text;
  }
}

TEST(RandomAlphanumeric, UsesEveryCharacterAndDoesNotRepeat) {
  // 12 400 draws miss one of 62 characters with probability below 1e-80.
  std::string text = random_alphanumeric(62 * 200);
  std::set<char> seen(text.begin(), text.end());
  // Counting distinct characters is enough because the previous test holds the text to the
  // alphabet.
  EXPECT_EQ(seen.size(), alphanumeric_alphabet.size());
  EXPECT_NE(random_alphanumeric(40), random_alphanumeric(40));
}

// Key and salt are joined without a separator, so three different splits of "abc" share one
// digest. The row with key "c" and salt "ab" fixes the order: key first would hash "cab".
TEST(HashApiKey, IsSha256OfSaltThenKeyInLowercaseHex) {
  struct Case {
    std::string key;
    std::string salt;
    std::string expected;
  };
  // Expected digests: FIPS 180-2 "abc" / empty-input vectors and
  // `printf '%s' SALT KEY | sha256sum`.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const Case cases[] = {
      {"c", "ab", abc},
      {"abc", "", abc},
      {"", "abc", abc},
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"correct horse battery staple 0123456789", "NaCl-0123456789abcdefghijkl",
       "d4742a970eb018efb6f766debdf4217ce14f3076bb5720c7080d3d789753c662"},
      {"correct horse battery staple 0123456789", "",
       "54f18ce324e9864b7e2730ded43e7ee9ef7b660d071734018361973c12a78f20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_api_key(c.key, c.salt), c.expected) << c.salt << "|" << c.key;
  }
  EXPECT_NE(hash_api_key("same key", "salt one"), hash_api_key("same key", "salt two"));
}

TEST(ValidateApiKey, LengthInBytesAndNoControlCharacters) {
  const std::string message =
      "API key must be between 32 and 256 characters without control characters";
  const std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string key;
    bool accepted;
  };
  // Control character rows are padded to 32 bytes, so the length rule cannot be what refuses them.
  // The NUL is added as a counted std::string, since a literal "\0" would append nothing. U+0085
  // and U+00A0 share the lead byte C2, so it is the decoded character that decides.
  const Case cases[] = {
      {std::string(31, 'k'), false},
      {std::string(32, 'k'), true},
      {std::string(256, 'k'), true},
      {std::string(257, 'k'), false},
      {"", false},
      {std::string(31, 'k') + "\t", false},
      {std::string(31, 'k') + "\n", false},
      {std::string(31, 'k') + std::string(1, '\0'), false},
      {std::string(31, 'k') + "\x7F", false},
      {std::string(30, 'k') + "\xC2\x85", false},  // U+0085
      {std::string(30, 'k') + "\xC2\x9F", false},  // U+009F
      {std::string(30, 'k') + "\xC2\xA0", true},   // U+00A0 is not a control
      {std::string(30, 'k') + e_acute, true},      // 31 characters, 32 bytes
      {repeat(e_acute, 128), true},                // 256 bytes
      {repeat(e_acute, 129), false},               // 129 characters but 258 bytes
      {std::string(31, 'k') + " ", true},
  };
  for (const auto& c : cases) {
    auto result = validate_api_key(c.key);
    EXPECT_EQ(result.has_value(), c.accepted) << c.key;
    if (!result) {
      EXPECT_EQ(result.error().message, message);
    }
  }
}

User user_named(std::string name) {
  User u;
  u.username = std::move(name);
  u.uuids = {};
  return u;
}

TEST(MigrateApiKeys, HashesPlainKeysAndDropsThem) {
  const std::string key = "correct horse battery staple 0123456789";
  UsersFile document;
  document.user.push_back(user_named("untouched"));
  document.user[0].salt = "untouched-salt-0000";
  document.user[0].api_key_hash = std::string(64, 'a');
  document.user.push_back(user_named("no-salt"));
  document.user[1].api_key = key;
  document.user.push_back(user_named("with-salt"));
  document.user[2].api_key = key;
  document.user[2].salt = "NaCl-0123456789abcdefghijkl";
  document.user[2].api_key_hash = std::string(64, 'b');  // replaced by the plain key's hash
  document.user.push_back(user_named("short-salt"));
  document.user[3].api_key = key;
  document.user[3].salt = "abc";  // kept; the document rules refuse it later

  // A full copy, so the user without a plain key can be compared as a whole afterwards.
  UsersFile before = document;
  auto changed = migrate_api_keys(document);
  // The result has two layers: whether the migration succeeded, and inside it whether the document
  // was altered.
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);

  EXPECT_EQ(document.user[0], before.user[0]);

  const User& generated = document.user[1];
  EXPECT_FALSE(generated.api_key.has_value());
  EXPECT_EQ(generated.salt.size(), 32u);
  EXPECT_TRUE(all_alphanumeric(generated.salt));
  // The salt is generated, so the expected hash has to be computed from the one that was stored.
  EXPECT_EQ(generated.api_key_hash, hash_api_key(key, generated.salt));

  EXPECT_FALSE(document.user[2].api_key.has_value());
  EXPECT_EQ(document.user[2].salt, "NaCl-0123456789abcdefghijkl");
  // The literal digest from the hash test's table, which shows that the old hash of b characters
  // was replaced.
  EXPECT_EQ(document.user[2].api_key_hash,
            "d4742a970eb018efb6f766debdf4217ce14f3076bb5720c7080d3d789753c662");

  EXPECT_EQ(document.user[3].salt, "abc");
  EXPECT_EQ(document.user[3].api_key_hash, hash_api_key(key, "abc"));
}

TEST(MigrateApiKeys, ReportsNoChangeWithoutPlainKeys) {
  UsersFile document{{user_named("a"), user_named("b")}};
  auto changed = migrate_api_keys(document);
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
}

TEST(MigrateApiKeys, StopsAtTheFirstBadKey) {
  UsersFile document{{user_named("bad"), user_named("later")}};
  document.user[0].api_key = "too short";
  document.user[1].api_key = std::string(40, 'k');
  auto changed = migrate_api_keys(document);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message,
            "API key must be between 32 and 256 characters without control characters");
  // The second key is valid on its own; it stays in plain text because the first user's error
  // ended the pass.
  EXPECT_EQ(document.user[1].api_key, std::string(40, 'k'));
}

}  // namespace
}  // namespace varnhold
