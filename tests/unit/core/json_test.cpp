#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnhold::json {
namespace {

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"k":1},{"k":2}])", nullptr},  // same key in sibling objects is fine
      {R"({"k":{"k":1}})", nullptr},      // and in nested ones
      {R"([{"a":1,"b":{"a":2},"a":3}])", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().message, c.error) << c.text;
    }
  }
}

TEST(StrictJson, SyntaxErrorsCarryTheReadersText) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().message.find("parse error"), std::string::npos)
        << parsed.error().message;
  }
}

// The reader's messages say where and what, never the text they read: state
// files hold tokens.
TEST(StrictJson, ErrorsNeverEchoTheInput) {
  struct Case {
    std::string text;
    std::string expected;  // the whole message
  };
  const std::vector<Case> cases = {
      {"[\"secret-token\" x]",
       "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
       "parsing array - invalid literal; expected ']'"},
      {"{\"a\":secret}",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
       "parsing value - invalid literal"},
      {"\"secret-token",
       "[json.exception.parse_error.101] parse error at line 1, column 14: "
       "syntax error while parsing value - invalid string: missing closing quote"},
      {std::string(65, '['), "nesting deeper than 64 levels"},
      {std::string(3'000'000, '['), "nesting deeper than 64 levels"},
      {"{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "nesting deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.error().message, c.expected);
    EXPECT_EQ(parsed.error().message.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(parse_strict(std::string(64, '[') + std::string(64, ']')).has_value());
  EXPECT_EQ(without_string_values(R"(invalid type: string "tok\"en", expected u64 at "x")"),
            R"(invalid type: a string, expected u64 at "x")");
}

TEST(StrictJson, MemberReadersCheckPresenceAndExactType) {
  const auto doc = parse_strict(R"({
    "s": "text", "b": true, "u": 3600, "max": 18446744073709551615,
    "frac": 3600.0, "exp": 3.6e3, "neg": -1, "big": 18446744073709551616,
    "list": ["a", "b"], "mixed": ["a", 1], "null": null, "obj": {}
  })");
  ASSERT_TRUE(doc.has_value());
  const Json& o = *doc;

  EXPECT_EQ(read_string(o, "s").value(), "text");
  EXPECT_EQ(read_bool(o, "b").value(), true);
  EXPECT_EQ(read_u64(o, "u").value(), 3600u);
  EXPECT_EQ(read_u64(o, "max").value(), 18446744073709551615u);
  EXPECT_EQ(read_string_list(o, "list").value(), (std::vector<std::string>{"a", "b"}));

  struct Case {
    Result<void> (*read)(const Json&, std::string_view);
    const char* key;
    const char* error;
  };
  auto u64 = [](const Json& j, std::string_view k) -> Result<void> {
    auto r = read_u64(j, k);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto str = [](const Json& j, std::string_view k) -> Result<void> {
    auto r = read_string(j, k);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto boolean = [](const Json& j, std::string_view k) -> Result<void> {
    auto r = read_bool(j, k);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto list = [](const Json& j, std::string_view k) -> Result<void> {
    auto r = read_string_list(j, k);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {u64, "absent", "missing field `absent`"},
      {u64, "frac", "invalid type: floating point `3600.0`, expected u64"},
      {u64, "exp", "invalid type: floating point `3600.0`, expected u64"},
      {u64, "neg", "invalid value: integer `-1`, expected u64"},
      {u64, "big", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {u64, "s", "invalid type: string \"text\", expected u64"},
      {str, "u", "invalid type: integer `3600`, expected a string"},
      {str, "null", "invalid type: null, expected a string"},
      {str, "obj", "invalid type: map, expected a string"},
      {boolean, "s", "invalid type: string \"text\", expected a boolean"},
      {list, "s", "invalid type: string \"text\", expected a sequence"},
      {list, "mixed", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = c.read(o, c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message, c.error) << c.key;
  }
  EXPECT_EQ(read_string(Json::array(), "s").error().message,
            "invalid type: sequence, expected map");
}

TEST(StrictJson, DumpsCompactly) {
  OrderedJson o;
  o["z"] = 1;
  o["a"] = Json::array({"x", Json::object()});
  EXPECT_EQ(dump_compact(o).value(), R"({"z":1,"a":["x",{}]})");
  Json bad = std::string("\xff");
  EXPECT_FALSE(dump_compact(bad).has_value());
}

}  // namespace
}  // namespace varnhold::json
