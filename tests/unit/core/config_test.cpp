/*
 * Checks how TOML text becomes a config, and how a config file is loaded or created. The parsing
 * tests pass strings straight to `parse_config` and compare either the fields or part of the error
 * text. The loading tests run `load_config` to its end through `run_async`, each on a path in a
 * temporary directory, then look at the file's bytes as well as the result.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace varnhold {
namespace {
using test::run_async;
using test::TempDir;

struct ConfigCase {
  const char* text;
  const char* host;  // expected host, or nullptr when an error is expected
  int port;
  const char* error_part;  // a piece of the expected error text
};

TEST(ParseConfig, Table) {
  // The port bounds are 0 and 65535, with 70000 and -1 refused as values rather than as types. An
  // unknown key such as `extra` is ignored, while a repeated `host` is a parse error at the line
  // of the second one.
  const ConfigCase cases[] = {
      {"host = \"127.0.0.1\"\nport = 8080\n", "127.0.0.1", 8080, nullptr},
      {"port = 0\nhost = \"::1\"\nextra = [1, 2]\n", "::1", 0, nullptr},
      {"host = \"example\"\nport = 65535", "example", 65535, nullptr},
      {"host = \"127.0.0.1\"\n", nullptr, 0, "missing field `port`"},
      {"port = 1\n", nullptr, 0, "missing field `host`"},
      {"host = \"h\"\nport = 70000\n", nullptr, 0, "invalid value: integer `70000`"},
      {"host = \"h\"\nport = -1\n", nullptr, 0, "invalid value: integer `-1`"},
      {"host = \"h\"\nport = \"80\"\n", nullptr, 0, "invalid type: string"},
      {"host = 1\nport = 80\n", nullptr, 0, "invalid type: integer"},
      {"host = \"h\"\nport = 8.5\n", nullptr, 0, "invalid type: float"},
      {"host = \"h\nport = 80\n", nullptr, 0, "TOML parse error at line 1"},
      {"host = \"\xff\"\nport = 80\n", nullptr, 0, "TOML parse error"},
      {"host = \"a\"\nhost = \"b\"\nport = 80\n", nullptr, 0, "TOML parse error at line 2"},
  };
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    if (c.host != nullptr) {
      ASSERT_TRUE(config) << c.text << ": " << config.error().message;
      EXPECT_EQ(config->host, c.host);
      EXPECT_EQ(config->port, c.port);
    } else {
      ASSERT_FALSE(config) << c.text;
      EXPECT_NE(config.error().message.find(c.error_part), std::string::npos)
          << c.text << " -> " << config.error().message;
    }
  }
}

TEST(ParseConfig, PublicOrigin) {
  const std::string listen = "host = \"127.0.0.1\"\nport = 8080\n";
  EXPECT_FALSE(parse_config(listen)->public_origin.has_value());
  for (const char* good : {"https://vault.example", "https://vault.example/", "http://h:8080"}) {
    auto config = parse_config(listen + "public_origin = \"" + good + "\"\n");
    ASSERT_TRUE(config) << good << ": " << config.error().message;
    EXPECT_TRUE(std::string_view(good).starts_with(*config->public_origin)) << good;
  }
  // These values carry their own quotes so that the bare 1 reaches the parser as a TOML integer.
  for (const char* bad : {"\"vault.example\"", "\"https://vault.example/app\"", "\"null\"", "1"}) {
    auto config = parse_config(listen + "public_origin = " + bad + "\n");
    ASSERT_FALSE(config) << bad;
    EXPECT_NE(config.error().message.find("for key `public_origin`"), std::string::npos)
        << config.error().message;
  }
}

TEST(LoadConfig, MissingFileIsCreatedWithDefaultsThenReused) {
  TempDir dir;
  auto first = run_async(load_config(dir / "config.toml"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host, "127.0.0.1");
  EXPECT_EQ(first->port, 8080);
  EXPECT_EQ(dir.read("config.toml"), "host = \"127.0.0.1\"\nport = 8080\n");

  // New contents at the same path show that a second load reads the file and neither restores the
  // defaults nor reuses the first result.
  dir.write("config.toml", "host = \"::1\"\nport = 9\n");
  auto second = run_async(load_config(dir / "config.toml"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->host, "::1");
  EXPECT_EQ(second->port, 9);
}

TEST(LoadConfig, UnreadableOrInvalidFilesAreErrorsAndStayAsTheyAre) {
  TempDir dir;
  // A directory at the path exists but cannot be read as a file, so it must give an error and not
  // count as missing.
  std::filesystem::create_directory(dir / "config.toml");
  EXPECT_FALSE(run_async(load_config(dir / "config.toml")));

  TempDir other;
  other.write("config.toml", "host = \"x\"\n");
  auto result = run_async(load_config(other / "config.toml"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "missing field `port`");
  // A file that fails to parse keeps its bytes; the defaults are written only where no file
  // exists.
  EXPECT_EQ(other.read("config.toml"), "host = \"x\"\n");
}

}  // namespace
}  // namespace varnhold
