// The metrics keys of config.toml: optional, checked, and without them the
// configuration and its default file are what they always were.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config.hpp"

namespace varnhold {
namespace {

const std::string metrics_config_base = "host = \"127.0.0.1\"\nport = 8080\n";

TEST(ParseConfigMetrics, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> listen;
    std::optional<std::string> token_file;
    const char* error;  // the whole error text, or nullptr
  };
  // The columns in the errors point at the value, counting from 1: `metrics_listen = ` takes 17
  // characters, so its value starts at column 18, and `metrics_token_file = ` takes 21, which
  // gives column 22. The optionals stay nullopt in the failing rows, where they aren't compared.
  const Case cases[] = {
      {metrics_config_base, std::nullopt, std::nullopt, nullptr},
      {metrics_config_base + "metrics_listen = \"127.0.0.1:9464\"\n", "127.0.0.1:9464",
       std::nullopt, nullptr},
      {metrics_config_base + "metrics_listen = \"[::1]:0\"\n", "[::1]:0", std::nullopt, nullptr},
      {metrics_config_base + "metrics_listen = \"localhost:9464\"\n", "localhost:9464",
       std::nullopt, nullptr},
      {metrics_config_base + "metrics_token_file = \"/etc/varnhold/metrics.token\"\n", std::nullopt,
       "/etc/varnhold/metrics.token", nullptr},
      {metrics_config_base + "metrics_listen = \"0.0.0.0:9464\"\nmetrics_token_file = \"t\"\n",
       "0.0.0.0:9464", "t", nullptr},
      {metrics_config_base + "metrics_listen = \"127.0.0.1\"\n", std::nullopt, std::nullopt,
       "invalid value: expected HOST:PORT (such as \"127.0.0.1:9464\") for key `metrics_listen` "
       "at line 3, column 18"},
      {metrics_config_base + "metrics_listen = \"127.0.0.1:65536\"\n", std::nullopt, std::nullopt,
       "invalid value: expected HOST:PORT (such as \"127.0.0.1:9464\") for key `metrics_listen` "
       "at line 3, column 18"},
      {metrics_config_base + "metrics_listen = 9464\n", std::nullopt, std::nullopt,
       "invalid value: expected HOST:PORT (such as \"127.0.0.1:9464\") for key `metrics_listen` "
       "at line 3, column 18"},
      {metrics_config_base + "metrics_token_file = \"\"\n", std::nullopt, std::nullopt,
       "invalid value: empty string, expected a file path for key `metrics_token_file` at line 3, "
       "column 22"},
      {metrics_config_base + "metrics_token_file = true\n", std::nullopt, std::nullopt,
       "invalid type: boolean, expected a file path for key `metrics_token_file` at line 3, "
       "column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_config(c.text);
    // A failing case must stop here: the result then holds an error, and reading config-> further
    // down would be undefined.
    if (c.error != nullptr) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->metrics_listen, c.listen);
    EXPECT_EQ(config->metrics_token_file, c.token_file);
  }
}

// The default file keeps its two lines; keys that are set are written back.
TEST(ParseConfigMetrics, SerializedOnlyWhenSet) {
  // Unset optionals leave no trace, not even an empty value, which the parser would refuse for the
  // token file.
  EXPECT_EQ(serialize_config(Config{}), metrics_config_base);
  Config on;
  on.metrics_listen = "127.0.0.1:9464";
  on.metrics_token_file = "metrics.token";
  const std::string text = serialize_config(on);
  // Keys come out in alphabetical order, so the two metrics lines land between host and port. The
  // comparison covers the whole text, so a change of order or quoting fails here.
  EXPECT_EQ(text,
            "host = \"127.0.0.1\"\nmetrics_listen = \"127.0.0.1:9464\"\n"
            "metrics_token_file = \"metrics.token\"\nport = 8080\n");
  // Reading the text back shows that the writer and the parser agree on key names and quoting.
  auto back = parse_config(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->metrics_listen, on.metrics_listen);
  EXPECT_EQ(back->metrics_token_file, on.metrics_token_file);
}

}  // namespace
}  // namespace varnhold
