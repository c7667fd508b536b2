// The sealing keys of config.toml: optional, and without them the
// configuration and its default file are what they always were.
#include <gtest/gtest.h>

#include "config.hpp"

namespace varnhold {
namespace {

const std::string base = "host = \"127.0.0.1\"\nport = 8080\n";

TEST(ParseConfigSealing, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
    std::optional<std::string> previous;
    bool unseal;
    const char* error;  // the whole error text, or nullptr
  };
  // Columns in the messages count from 1 and point at the value: `unseal` has six characters and `
  // = ` three more, so its value starts at column 10. The last two rows set a dependent key
  // without `seal_key_file`; an explicit `unseal = false` passes there, since only true needs the
  // key.
  const Case cases[] = {
      {base, std::nullopt, std::nullopt, false, nullptr},
      {base + "seal_key_file = \"/etc/varnhold/seal.key\"\n", "/etc/varnhold/seal.key",
       std::nullopt, false, nullptr},
      {base + "seal_key_file = \"new.key\"\nseal_previous_key_file = \"old.key\"\n", "new.key",
       "old.key", false, nullptr},
      {base + "seal_key_file = \"k\"\nunseal = true\n", "k", std::nullopt, true, nullptr},
      {base + "seal_key_file = \"k\"\nunseal = false\n", "k", std::nullopt, false, nullptr},
      {base + "unseal = false\n", std::nullopt, std::nullopt, false, nullptr},
      {base + "seal_key_file = 1\n",
       {},
       {},
       false,
       "invalid type: integer, expected a file path for key `seal_key_file` at line 3, column 17"},
      {base + "seal_key_file = \"\"\n",
       {},
       {},
       false,
       "invalid value: empty string, expected a file path for key `seal_key_file` at line 3, "
       "column 17"},
      {base + "seal_key_file = \"k\"\nseal_previous_key_file = true\n",
       {},
       {},
       false,
       "invalid type: boolean, expected a file path for key `seal_previous_key_file` at line 4, "
       "column 26"},
      {base + "seal_key_file = \"k\"\nunseal = \"yes\"\n",
       {},
       {},
       false,
       "invalid type: string, expected a boolean for key `unseal` at line 4, column 10"},
      {base + "seal_previous_key_file = \"old.key\"\n",
       {},
       {},
       false,
       "`seal_previous_key_file` needs `seal_key_file`"},
      {base + "unseal = true\n", {}, {}, false, "`unseal` needs `seal_key_file`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_config(c.text);
    // A refused config holds no value, so the loop goes on before the fields are read, and the
    // `{}` placeholders in error rows are not compared.
    if (c.error != nullptr) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->seal_key_file, c.key);
    EXPECT_EQ(config->seal_previous_key_file, c.previous);
    EXPECT_EQ(config->unseal, c.unseal);
  }
}

TEST(SerializeConfigSealing, DefaultsKeepTheirTwoLinesAndSetKeysRoundTrip) {
  // Compares the whole text, so a default config that also wrote an unset key or `unseal = false`
  // would fail here.
  EXPECT_EQ(serialize_config(Config{}), base);
  Config sealed;
  sealed.seal_key_file = "/run/credentials/varnhold.service/seal-key";
  sealed.seal_previous_key_file = "old.key";
  sealed.unseal = true;
  // All three fields are set together because the parser refuses the other two without
  // `seal_key_file`.
  auto back = parse_config(serialize_config(sealed));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->seal_key_file, sealed.seal_key_file);
  EXPECT_EQ(back->seal_previous_key_file, sealed.seal_previous_key_file);
  EXPECT_TRUE(back->unseal);
}

}  // namespace
}  // namespace varnhold
