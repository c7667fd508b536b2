/*
 * Checks the users document from text to rules and back. Parsing and serializing deal with TOML
 * form and types, validate_users with what a usable document must hold, and normalize_user_uuids
 * with bringing account UUIDs to the one spelling that validation accepts. Parsing lets through
 * documents that validation would refuse, so it does not replace the other two steps. Several
 * tests start from valid_document and change what they need.
 */
#include "users/users_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "users/api_keys.hpp"

namespace varnhold {
namespace {

using namespace std::string_literals;

// Validation looks at the hash's length, not its digits, so filler will do: 64 is the exact hash
// length and 16 the shortest salt accepted.
const std::string kAnyHash(64, 'a');
const std::string kAnySalt(16, 's');
// kUuid1 sorts before kUuid2, which the normalizing test relies on.
const std::string kUuid1 = "0123456789abcdef0123456789abcdef";
const std::string kUuid2 = "fedcba9876543210fedcba9876543210";

User valid_user(std::string name, bool admin) {
  User u;
  u.username = std::move(name);
  u.api_key_hash = kAnyHash;
  u.salt = kAnySalt;
  u.admin = admin;
  return u;
}

// The order matters: the cases below change the administrator as user[0] and bob as user[1]. There
// is a single administrator, so clearing that one flag breaks the rule.
UsersFile valid_document() {
  UsersFile d;
  d.user.push_back(valid_user("admin", true));
  d.user.push_back(valid_user("bob", false));
  d.user[1].uuids = {kUuid1, kUuid2};
  return d;
}

// The first broken rule is the one reported. Rules on the list as a whole, at least one user and
// one administrator, come first; then users are taken in turn, each with the name before the
// credentials and the credentials before uniqueness.
TEST(ValidateUsers, RulesInOrderWithTheirMessages) {
  const std::string no_user = "at least one user is required";
  const std::string no_admin = "at least one admin is required";
  const std::string bad_name = "username must be between 1 and 64 characters";
  const std::string bad_credentials = "API key credentials are invalid";
  const std::string duplicate = "usernames must be unique";
  const std::string bad_uuid = "account UUIDs must be canonical lowercase UUIDs without hyphens";
  struct Case {
    const char* what;
    std::function<void(UsersFile&)> change;
    std::string expected;  // empty: valid
  };
  const Case cases[] = {
      {"valid as built", [](UsersFile&) {}, ""},
      {"empty list", [](UsersFile& d) { d.user.clear(); }, no_user},
      {"no admin", [](UsersFile& d) { d.user[0].admin = false; }, no_admin},
      {"no admin wins over a later rule",
       [](UsersFile& d) {
         d.user[0].admin = false;
         d.user[1].username = "";
       },
       no_admin},
      {"empty name", [](UsersFile& d) { d.user[1].username = ""; }, bad_name},
      {"leading space", [](UsersFile& d) { d.user[1].username = " bob"; }, bad_name},
      {"trailing space", [](UsersFile& d) { d.user[1].username = "bob "; }, bad_name},
      {"trailing tab", [](UsersFile& d) { d.user[1].username = "bob\t"; }, bad_name},
      {"leading no-break space",
       [](UsersFile& d) {
         // The literal is split because b is a hex digit: joined up, the escape would read as
         // \xA0b. The two bytes are U+00A0, so outer spaces are judged by Unicode white space, not
         // ASCII alone.
         d.user[1].username =
             "\xC2\xA0"
             "bob";
       },
       bad_name},
      {"trailing ideographic space", [](UsersFile& d) { d.user[1].username = "bob\xE3\x80\x80"; },
       bad_name},
      {"inner space is fine", [](UsersFile& d) { d.user[1].username = "bob smith"; }, ""},
      {"65 bytes", [](UsersFile& d) { d.user[1].username = std::string(65, 'n'); }, bad_name},
      {"64 bytes", [](UsersFile& d) { d.user[1].username = std::string(64, 'n'); }, ""},
      {"33 two-byte letters",
       [](UsersFile& d) {
         // The limit counts bytes: 33 letters of two bytes make 66, over 64, while the 32 of the
         // next case make exactly 64.
         d.user[1].username.clear();
         for (int i = 0; i < 33; ++i) d.user[1].username += "\xC3\xA9";
       },
       bad_name},
      {"32 two-byte letters",
       [](UsersFile& d) {
         d.user[1].username.clear();
         for (int i = 0; i < 32; ++i) d.user[1].username += "\xC3\xA9";
       },
       ""},
      {"name checked before credentials",
       [](UsersFile& d) {
         d.user[1].username = "";
         d.user[1].salt = "";
       },
       bad_name},
      {"plain key present", [](UsersFile& d) { d.user[1].api_key = std::string(40, 'k'); },
       bad_credentials},
      {"salt of 15", [](UsersFile& d) { d.user[1].salt = std::string(15, 's'); }, bad_credentials},
      {"hash of 63", [](UsersFile& d) { d.user[1].api_key_hash = std::string(63, 'a'); },
       bad_credentials},
      {"hash of 65", [](UsersFile& d) { d.user[1].api_key_hash = std::string(65, 'a'); },
       bad_credentials},
      {"only lengths count", [](UsersFile& d) { d.user[1].api_key_hash = std::string(64, '?'); },
       ""},
      {"duplicate name", [](UsersFile& d) { d.user[1].username = "admin"; }, duplicate},
      {"names differing in case", [](UsersFile& d) { d.user[1].username = "Admin"; }, ""},
      {"credentials checked before uniqueness",
       [](UsersFile& d) {
         d.user[1].username = "admin";
         d.user[1].salt = "";
       },
       bad_credentials},
      {"hyphenated uuid",
       [](UsersFile& d) { d.user[1].uuids = {"01234567-89ab-cdef-0123-456789abcdef"}; }, bad_uuid},
      {"upper-case uuid",
       [](UsersFile& d) { d.user[1].uuids = {"0123456789ABCDEF0123456789ABCDEF"}; }, bad_uuid},
      {"not a uuid", [](UsersFile& d) { d.user[1].uuids = {"nope"}; }, bad_uuid},
      {"a later user's broken rule is reported after an earlier user's",
       [](UsersFile& d) {
         d.user[0].uuids = {"nope"};
         d.user[1].username = "";
       },
       bad_uuid},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps one case's damage out of the next.
    UsersFile d = valid_document();
    c.change(d);
    auto result = validate_users(d);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message, c.expected) << c.what;
    }
  }
}

TEST(NormalizeUserUuids, CanonicalSortedUnique) {
  UsersFile d = valid_document();
  d.user[0].uuids = {kUuid2, kUuid1};  // canonical but unsorted
  // Four spellings of two values: hyphenated, plain, in braces and with a urn:uuid: prefix.
  // Conversion has to come before sorting and removing duplicates, as equal UUIDs look different
  // until then.
  d.user[1].uuids = {"FEDCBA98-7654-3210-FEDC-BA9876543210", kUuid1,
                     "{01234567-89AB-cdef-0123-456789abcdef}",
                     "urn:uuid:fedcba98-7654-3210-fedc-ba9876543210"};
  auto changed = normalize_user_uuids(d);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  const std::vector<std::string> expected = {kUuid1, kUuid2};
  EXPECT_EQ(d.user[0].uuids, expected);
  EXPECT_EQ(d.user[1].uuids, expected);

  auto again = normalize_user_uuids(d);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(NormalizeUserUuids, RefusesTextThatIsNoUuid) {
  // Each fails for its own reason: not a UUID at all, a leading space, a g among the hex digits,
  // and an upper-case prefix, which is refused though upper-case digits are accepted.
  for (const std::string bad :
       {"nope", " 0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdeg",
        "URN:UUID:01234567-89ab-cdef-0123-456789abcdef"}) {
    UsersFile d = valid_document();
    d.user[1].uuids = {kUuid1, bad};
    auto changed = normalize_user_uuids(d);
    ASSERT_FALSE(changed.has_value()) << bad;
    EXPECT_EQ(changed.error().message, "invalid account UUID");
  }
}

TEST(UsersFileToml, WritesTablesWithKeysInFieldOrder) {
  UsersFile d = valid_document();
  // Set for bob alone, to show both cases: an unset api_key gets no line, while an empty uuids
  // list is still written as [].
  d.user[1].api_key = "plain";
  const std::string expected =
      "[[user]]\n"
      "username = \"admin\"\n"
      "api_key_hash = \"" +
      kAnyHash +
      "\"\n"
      "salt = \"" +
      kAnySalt +
      "\"\n"
      "uuids = []\n"
      "admin = true\n"
      "\n"
      "[[user]]\n"
      "username = \"bob\"\n"
      "api_key = \"plain\"\n"
      "api_key_hash = \"" +
      kAnyHash +
      "\"\n"
      "salt = \"" +
      kAnySalt +
      "\"\n"
      "uuids = [\"" +
      kUuid1 + "\", \"" + kUuid2 +
      "\"]\n"
      "admin = false\n";
  auto text = serialize_users_file(d);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
}

TEST(UsersFileToml, StringsSurviveARoundTrip) {
  // Quotes, backslashes, control characters and multi-byte text, which careless quoting would
  // spoil. The s suffix keeps the text after \0, where a plain literal would be cut at the NUL.
  const std::string names[] = {
      "quote \" inside",
      "back\\slash and \\\" both",
      "tab\tnew\nline\rcr",
      "nul \0 bell \x07 esc \x1B del \x7F"s,
      "\xC3\xA9l\xC3\xA8ve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xC2\x85",
      "trailing backslash \\",
      "'single' and '''triple'''",
      "\"\"\"",
  };
  UsersFile d;
  for (const auto& name : names) {
    // No administrator, and salts and plain keys that validation would refuse: the round trip
    // works because reading and writing do not apply those rules.
    d.user.push_back(valid_user(name, false));
    d.user.back().salt = name;
    d.user.back().api_key = name;
  }
  d.user[0].uuids = {kUuid1, "odd \" uuid \\"};
  auto text = serialize_users_file(d);
  ASSERT_TRUE(text.has_value());
  auto parsed = parse_users_file(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message << "\n" << *text;
  EXPECT_EQ(*parsed, d);
}

TEST(UsersFileToml, RefusesToWriteTextThatIsNotUtf8) {
  UsersFile d = valid_document();
  // The byte FF occurs nowhere in UTF-8, and TOML text has to be UTF-8, so the writer returns an
  // error and no text.
  d.user[1].username = "bad \xFF byte";
  auto text = serialize_users_file(d);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message.find("not UTF-8"), std::string::npos);
}

TEST(UsersFileToml, ReadsKeysInAnyOrderAndIgnoresOthers) {
  // [user.nested] belongs to the last [[user]] entry by TOML's rules, so it is one more unknown
  // key. api_key, api_key_hash and salt may be missing: the first is then unset, the others empty.
  auto parsed = parse_users_file(
      "[[user]]\n"
      "admin = true\n"
      "uuids = [\"x\"]\n"
      "favourite_colour = \"green\"\n"
      "username = \"solo\"\n"
      "[user.nested]\n"
      "ignored = 1\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->user.size(), 1u);
  const User& u = parsed->user[0];
  EXPECT_EQ(u.username, "solo");
  EXPECT_FALSE(u.api_key.has_value());
  EXPECT_EQ(u.api_key_hash, "");
  EXPECT_EQ(u.salt, "");
  EXPECT_EQ(u.uuids, std::vector<std::string>{"x"});
  EXPECT_TRUE(u.admin);
}

TEST(UsersFileToml, ParseErrorsNameTheProblem) {
  struct Case {
    std::string text;
    std::string contains;
  };
  // The required keys besides username, so that a case using it fails on the key it spoils and not
  // on these.
  const std::string rest = "uuids = []\nadmin = true\n";
  const Case cases[] = {
      {"", "`user`"},
      {"other = 1\n", "`user`"},
      {"user = 1\n", "`user`"},
      {"user = [1]\n", "user entry 1"},
      {"[[user]]\n" + rest, "missing key `username`"},
      {"[[user]]\nusername = \"a\"\nadmin = true\n", "missing key `uuids`"},
      {"[[user]]\nusername = \"a\"\nuuids = []\n", "missing key `admin`"},
      {"[[user]]\nusername = 5\n" + rest, "`username`"},
      {"[[user]]\nusername = \"a\"\nsalt = 5\n" + rest, "`salt`"},
      {"[[user]]\nusername = \"a\"\napi_key = true\n" + rest, "`api_key`"},
      {"[[user]]\nusername = \"a\"\nuuids = [1]\nadmin = true\n", "`uuids`"},
      {"[[user]]\nusername = \"a\"\nuuids = []\nadmin = \"yes\"\n", "`admin`"},
      {"[[user]]\nusername = \"a\"\n" + rest + "[[user]]\nusername = \"b\"\nuuids = []\n",
       "user entry 2"},
      {"[[user]\n", "line 1"},
      {"[[user]]\nusername = \"a\n", "line 2"},
      // Characters toml++ 3.3.0 sends to an "unreachable" branch (U+00A1..U+0499
      // outside strings): a parse error by construction in the server's build.
      {"[[user]]\nusername = \"a\"\nuuids = []\nadmin = true\xd0\xa8\n", "line 4"},
      {"\xc2\xa1", "line 1"},
      {"[[user]]\nusername = \"a\"\n\xd2\x99 = 1\n" + rest, "line 3"},
      // And the table header whose key toml++ asserts on without NDEBUG.
      {"[\x1b", "line 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_users_file(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().message.find(c.contains), std::string::npos)
        << c.text << " -> " << parsed.error().message;
  }
}

TEST(FreshAdmin, OneAdministratorWhoseKeyMatchesItsHash) {
  // The plain key is returned beside the document, which holds just its hash and salt; the caller
  // has to pass it on, as it cannot be recovered from the hash.
  FreshAdmin created = fresh_admin();
  ASSERT_EQ(created.document.user.size(), 1u);
  const User& admin = created.document.user[0];
  EXPECT_EQ(admin.username, "admin");
  EXPECT_TRUE(admin.admin);
  EXPECT_TRUE(admin.uuids.empty());
  EXPECT_FALSE(admin.api_key.has_value());
  EXPECT_EQ(admin.salt.size(), 32u);
  EXPECT_EQ(created.api_key.size(), 40u);
  EXPECT_EQ(admin.api_key_hash, hash_api_key(created.api_key, admin.salt));
  // The new document meets the file rules as it stands: its 32 salt characters exceed the minimum
  // of 16, and one administrator is enough.
  EXPECT_TRUE(validate_users(created.document).has_value());
}

}  // namespace
}  // namespace varnhold
