// The activity record's keys of config.toml: optional, checked, and without
// them the configuration and its default file are what they always were.
#include <gtest/gtest.h>

#include "config.hpp"

namespace varnhold {
namespace {

const std::string activity_base = "host = \"127.0.0.1\"\nport = 8080\n";

TEST(ParseConfigActivity, Table) {
  // Rows with an error leave the other fields as fillers, since the loop moves on before comparing
  // them.
  struct Case {
    std::string text;
    bool on;
    std::int64_t days;
    std::uint64_t max_bytes;
    const char* error;  // the whole error text, or nullptr
  };
  // Columns count from 1 and point at the value: "activity_days = " takes 16 characters, so its
  // value is at column 17. Omitted keys yield 90 days and 268435456 bytes, and the day limit is
  // read even when activity is false. The size limit is tested on both sides of its lower bound,
  // 1048576 accepted and 1048575 refused.
  const Case cases[] = {
      {activity_base, false, 90, 268435456, nullptr},
      {activity_base + "activity = true\n", true, 90, 268435456, nullptr},
      {activity_base + "activity = false\nactivity_days = 7\n", false, 7, 268435456, nullptr},
      {activity_base + "activity = true\nactivity_days = 1\nactivity_max_bytes = 1048576\n", true,
       1, 1048576, nullptr},
      {activity_base + "activity_days = 36500\n", false, 36500, 268435456, nullptr},
      {activity_base + "activity = \"yes\"\n", false, 0, 0,
       "invalid type: string, expected a boolean for key `activity` at line 3, column 12"},
      {activity_base + "activity_days = 0\n", false, 0, 0,
       "invalid value: integer `0`, expected 1 to 36500 for key `activity_days` at line 3, "
       "column 17"},
      {activity_base + "activity_days = 1.5\n", false, 0, 0,
       "invalid type: float, expected an integer for key `activity_days` at line 3, column 17"},
      {activity_base + "activity_max_bytes = 1048575\n", false, 0, 0,
       "invalid value: integer `1048575`, expected 1048576 to 1125899906842624 for key "
       "`activity_max_bytes` at line 3, column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_config(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(config);
      // The whole message is compared, so any change to wording, range or position in the parser
      // has to be made here too.
      EXPECT_EQ(config.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->activity, c.on);
    EXPECT_EQ(config->activity_days, c.days);
    EXPECT_EQ(config->activity_max_bytes, c.max_bytes);
  }
}

// The default file keeps its two lines; keys that are set are written back.
TEST(ParseConfigActivity, SerializedOnlyWhenSet) {
  EXPECT_EQ(serialize_config(Config{}), activity_base);
  Config on;
  on.activity = true;
  on.activity_days = 30;
  const std::string text = serialize_config(on);
  // Activity keys come before host and port, and activity_max_bytes, left untouched, is not
  // written.
  EXPECT_EQ(text, "activity = true\nactivity_days = 30\n" + activity_base);
  // Parsing the text again shows that the written form is accepted and keeps both values.
  auto again = parse_config(text);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->activity);
  EXPECT_EQ(again->activity_days, 30);
}

}  // namespace
}  // namespace varnhold
