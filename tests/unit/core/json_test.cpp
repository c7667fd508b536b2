/*
 * Checks how JSON text is parsed, read into typed values and records, and dumped again. A parsed
 * document gives out nodes that know which keys their own object repeats, single values are read
 * by exact type, and a field reader collects a record's errors until its finish call. Two small
 * records, one nested in the other, exercise that last part. Failures come back as results, and
 * many tests compare the whole message, so a change of wording shows up here.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnhold::json {
namespace {

// The parse notes each object's repeated keys (the last value counts); only
// readers decide whether a repeat is an error.
TEST(StrictJson, NotesRepeatedKeysPerObject) {
  // The repeats sit at different depths: a in the root, k in x, m in the second element of l, and
  // z inside the last value of r's own repeated a.
  auto doc = parse_document(R"({"a":1,"a":2,"x":{"k":1,"k":2,"j":0},"l":[{"k":1},{"m":1,"m":2}],)"
                            R"("r":{"a":1,"a":{"z":1,"z":2}}})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const Node root = doc->root();
  EXPECT_TRUE(doc->repeats_any_key());
  EXPECT_TRUE(root.repeats("a"));
  EXPECT_EQ(root->at("a"), 2);
  EXPECT_FALSE(root.repeats("x"));
  EXPECT_FALSE(root.repeats("k"));  // repeated in a nested object only
  const Node x = root.child(root->at("x"));
  EXPECT_TRUE(x.repeats("k"));
  EXPECT_FALSE(x.repeats("j"));
  const Json& list = root->at("l");
  EXPECT_FALSE(root.child(list[0]).repeats("k"));  // same key in sibling objects is fine
  EXPECT_TRUE(root.child(list[1]).repeats("m"));
  EXPECT_FALSE(root.child(list).repeats("m"));  // not an object
  // A repeated key's last value is the one kept, with its own repeats.
  const Node r = root.child(root->at("r"));
  EXPECT_TRUE(r.repeats("a"));
  EXPECT_TRUE(r.child(r->at("a")).repeats("z"));

  // The key a occurs four times, but in four different objects, so none of them counts as a
  // repeat.
  auto plain = parse_document(R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->repeats_any_key());
  // A moved document keeps what it knows.
  Document moved = std::move(*doc);
  EXPECT_TRUE(moved.root().repeats("a"));
}

TEST(StrictJson, SyntaxErrorsCarryTheReadersText) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
    auto parsed = parse_document(text);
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
  // Columns count from 1. In the first text the bracket is column 1, the quoted token takes 2 to
  // 15 and the space 16, so x is 17. The long runs of brackets are never closed either, yet the
  // depth is what gets reported, and three million of them must give an error, not exhaust the
  // stack. In the last text the object is level 1, so its 64 arrays reach level 65.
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
    auto parsed = parse_document(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.error().message, c.expected);
    EXPECT_EQ(parsed.error().message.find("secret"), std::string::npos);
  }
  // Exactly 64 levels still parse: the limit itself is allowed.
  EXPECT_TRUE(parse_document(std::string(64, '[') + std::string(64, ']')).has_value());
  // The escaped quote must not end the value, or the rest of the token would stay in the message.
  // The quoted x is no string value and is kept.
  EXPECT_EQ(without_string_values(R"(invalid type: string "tok\"en", expected u64 at "x")"),
            R"(invalid type: a string, expected u64 at "x")");
}

TEST(StrictJson, ValueReadersTakeExactlyTheirType) {
  // max is 2^64 - 1, the largest unsigned 64-bit integer; big is one more and is held as a
  // floating point number. frac and exp equal 3600 but are not written as integers, so they do not
  // count as such.
  const auto doc = parse_document(R"({
    "s": "text", "b": true, "u": 3600, "max": 18446744073709551615,
    "frac": 3600.0, "exp": 3.6e3, "neg": -1, "big": 18446744073709551616,
    "list": ["a", "b"], "mixed": ["a", 1], "null": null, "obj": {}
  })");
  ASSERT_TRUE(doc.has_value());
  const Json& o = doc->value();

  std::string s;
  EXPECT_TRUE(read_value(o["s"], s).has_value());
  EXPECT_EQ(s, "text");
  bool b = false;
  EXPECT_TRUE(read_value(o["b"], b).has_value());
  EXPECT_TRUE(b);
  std::uint64_t u = 0;
  EXPECT_TRUE(read_value(o["max"], u).has_value());
  EXPECT_EQ(u, 18446744073709551615u);
  std::int64_t i = 0;
  EXPECT_TRUE(read_value(o["neg"], i).has_value());
  EXPECT_EQ(i, -1);
  // The largest signed 64-bit value is 2^63 - 1, so max must be refused here, not wrapped round to
  // -1.
  EXPECT_FALSE(read_value(o["max"], i).has_value());
  std::vector<std::string> list;
  EXPECT_TRUE(read_value(o["list"], list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  Json any;
  EXPECT_TRUE(read_value(o["obj"], any).has_value());
  EXPECT_EQ(any, Json::object());

  struct Case {
    const char* key;
    Result<void> (*read)(const Json&);
    const char* error;
  };
  auto u64 = [](const Json& j) {
    // Starts at a number no case holds, so a reader that writes before it fails is noticed.
    std::uint64_t out = 7;
    auto r = read_value(j, out);
    EXPECT_EQ(out, 7u) << "set on failure";
    return r;
  };
  auto str = [](const Json& j) {
    std::string out;
    return read_value(j, out);
  };
  auto boolean = [](const Json& j) {
    bool out = false;
    return read_value(j, out);
  };
  auto strings = [](const Json& j) {
    std::vector<std::string> out;
    return read_value(j, out);
  };
  // Messages show the parsed number, not its spelling, so 3.6e3 appears as 3600.0. An integer
  // below zero has the right type but not the right range, hence "invalid value". For mixed the
  // list is accepted as a sequence and the complaint is about its second element.
  const Case cases[] = {
      {"frac", u64, "invalid type: floating point `3600.0`, expected u64"},
      {"exp", u64, "invalid type: floating point `3600.0`, expected u64"},
      {"neg", u64, "invalid value: integer `-1`, expected u64"},
      {"big", u64, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"s", u64, "invalid type: string \"text\", expected u64"},
      {"u", str, "invalid type: integer `3600`, expected a string"},
      {"null", str, "invalid type: null, expected a string"},
      {"obj", str, "invalid type: map, expected a string"},
      {"s", boolean, "invalid type: string \"text\", expected a boolean"},
      {"s", strings, "invalid type: string \"text\", expected a sequence"},
      {"mixed", strings, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = c.read(o[c.key]);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message, c.error) << c.key;
  }
}

struct Inner {
  std::string name;
  static Result<Inner> from_json(Node value) {
    Inner out;
    FieldReader f(value);
    f.required("name", out.name);
    // Errors of single fields wait in the reader until finish, so out may be returned only once
    // finish has succeeded.
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return out;
  }
};

struct Outer {
  std::string id;
  std::optional<std::string> note;
  bool flag = false;
  Inner inner;
  static Result<Outer> from_json(Node value) {
    Outer out;
    FieldReader f(value);
    f.required("id", out.id)
        .optional("note", out.note)
        .optional("flag", out.flag)
        .required("inner", out.inner);
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return out;
  }
};

// The keys a record reads are its listed keys: a listed key given twice is an
// error before any other, then a value of the wrong type (nested records
// included), then a missing member; repeats of other keys are ignored.
TEST(FieldReader, ReportsRepeatsThenTypesThenMissing) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Several texts hold more than one error to pin the order. In the one with id 1 and id 2, the
  // repeat wins over the wrong type and the missing inner; with a numeric name and no id, the
  // nested type error wins over the missing id. The empty object lacks both required fields and
  // reports id, the first one listed.
  const Case cases[] = {
      {R"({"id":"a","inner":{"name":"n"}})", nullptr},
      {R"({"id":"a","inner":{"name":"n","x":1,"x":2},"y":1,"y":2})", nullptr},
      {R"({"id":"a","note":null,"flag":true,"inner":{"name":"n"}})", nullptr},
      {R"({"id":"a","id":"b","inner":{"name":"n"}})", "duplicate field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":"a","note":"x","note":"y","inner":{"name":"n"}})", "duplicate field `note`"},
      {R"({"id":"a","inner":{"name":"n","name":"m"}})", "duplicate field `name`"},
      {R"({"inner":{"name":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"a","inner":{}})", "missing field `name`"},
      {R"({"inner":{"name":"n"}})", "missing field `id`"},
      {R"({})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto doc = parse_document(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto read = Outer::from_json(doc->root());
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
  auto doc = parse_document(R"({"id":"a","note":"n","inner":{"name":"b"},"inner":{"name":"c"}})");
  ASSERT_TRUE(doc.has_value());
  FieldReader f(doc->root());
  std::string id;
  f.required("id", id);
  // Only keys asked for so far count: inner is already twice in the text, but the reader has been
  // asked for id alone.
  EXPECT_FALSE(f.repeated());
  Inner inner;
  f.required("inner", inner);
  EXPECT_EQ(f.repeated(), std::optional<std::string>("inner"));
  EXPECT_EQ(inner.name, "c");  // read all the same: the last value counts
}

TEST(StrictJson, DumpsCompactly) {
  // This type keeps the order of insertion, so z stays ahead of a in the output.
  OrderedJson o;
  o["z"] = 1;
  o["a"] = Json::array({"x", Json::object()});
  EXPECT_EQ(dump_compact(o).value(), R"({"z":1,"a":["x",{}]})");
  // A lone 0xff byte is not UTF-8: the value can exist in memory, but dumping it must return an
  // error.
  Json bad = std::string("\xff");
  EXPECT_FALSE(dump_compact(bad).has_value());
}

}  // namespace
}  // namespace varnhold::json
