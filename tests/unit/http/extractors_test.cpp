/*
 * Checks how handlers turn a request's query string, JSON body and extensions into typed values. A
 * target struct lists its members in a fields method, and the reader fills them or returns a
 * finished plain-text rejection that the handler can send as it is. Two parameterised tables fix
 * the status and wording of rejections, and the last test sends some of them through a router to
 * show that they pass through its layers. The exact texts are part of what is checked, so changing
 * a message means changing the tables.
 */
#include "http/extractors.hpp"

#include <gtest/gtest.h>

#include "http/query.hpp"
#include "http/router.hpp"
#include "http/security_headers.hpp"
#include "request_helpers.hpp"

namespace varnhold::http {
namespace {

using verb = bhttp::verb;
namespace asio = boost::asio;

// Binds query parameters to members: the reader passes in a QueryFields, and each call ties a
// parameter name to the member it fills. An optional parameter that is absent leaves its
// std::optional empty.
struct NameQuery {
  std::string name;
  std::optional<std::string> note;
  void fields(QueryFields& f) {
    f.required("name", name);
    f.optional("note", note);
  }
};

struct QueryCase {
  std::string target;
  unsigned status;       // 0: accepted
  std::string expected;  // the name, or the whole rejection body
};

// Carries no state of its own; it lets every row of the table run and fail as a separate test.
class QueryReader : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryReader, DecodesOrRejects) {
  const QueryCase& c = GetParam();
  // The request must outlive the checks as a named object, since the reader works from its target.
  const Request request = test::make_request(verb::get, c.target);
  auto query = query_params<NameQuery>(request);
  if (c.status == 0) {
    ASSERT_TRUE(query.has_value()) << query.error().body();
    EXPECT_EQ(query->name, c.expected);
  } else {
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().result_int(), c.status);
    // The whole body is compared, including the quoted parameter, which appears as it was sent and
    // not decoded.
    EXPECT_EQ(query.error().body(), c.expected);
    EXPECT_EQ(query.error()[bhttp::field::content_type], "text/plain; charset=utf-8");
  }
}

// Names and values are both decoded, so na%6De is "name". A plus and %20 both mean a space, while
// %2B is a literal plus; "a+b%20c" becomes "a b c". The empty piece between two ampersands is
// skipped, and a name without "=" has an empty value, which is not the same as missing. A repeated
// name is refused rather than letting the first or last one win. Decoded bytes must also form
// valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Extractors, QueryReader,
    ::testing::Values(
        QueryCase{"/q?name=alice", 0, "alice"}, QueryCase{"/q?name=", 0, ""},
        QueryCase{"/q?name", 0, ""}, QueryCase{"/q?other=1&&name=a+b%20c", 0, "a b c"},
        QueryCase{"/q?name=%C3%A9%2B", 0, "\xC3\xA9+"}, QueryCase{"/q?na%6De=x", 0, "x"},
        QueryCase{"/q", 400, "Failed to deserialize query string: missing field `name`"},
        QueryCase{"/q?other=1", 400, "Failed to deserialize query string: missing field `name`"},
        QueryCase{"/q?name=a&name=b", 400,
                  "Failed to deserialize query string: duplicate field `name`"},
        QueryCase{"/q?name=%zz", 400,
                  "Failed to deserialize query string: invalid percent-encoding in `name=%zz`"},
        QueryCase{"/q?name=%4", 400,
                  "Failed to deserialize query string: invalid percent-encoding in `name=%4`"},
        QueryCase{"/q?name=%FF", 400,
                  "Failed to deserialize query string: invalid UTF-8 after percent-decoding "
                  "`name=%FF`"},
        // An overlong encoding of '/' is not UTF-8 either.
        QueryCase{"/q?name=%C0%AF", 400,
                  "Failed to deserialize query string: invalid UTF-8 after percent-decoding "
                  "`name=%C0%AF`"}));

TEST(QueryReader, OptionalAndRequiredAccessors) {
  const Request request = test::make_request(verb::get, "/q?name=bob&note=hi");
  auto query = query_params<NameQuery>(request);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->note, "hi");

  // The map gives the same parameters without a struct. Here get reports absence as an empty
  // optional, while required produces the same rejection text as the struct reader.
  auto map = query_map(request);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->required("name").value(), "bob");
  EXPECT_EQ(map->get("missing"), std::nullopt);
  auto missing = map->required("uuid");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().body(), "Failed to deserialize query string: missing field `uuid`");
}

// Binds JSON members in the same way. The member's type decides what null means: api_key is a
// std::optional, so null leaves it empty, but null for uuids is refused as a wrong type. Members
// that are absent and not required keep their defaults, so admin stays false.
struct UpsertPayload {
  std::string username;
  std::optional<std::string> api_key;
  std::vector<std::string> uuids;
  bool admin = false;
  void fields(json::FieldReader& f) {
    f.required("username", username);
    f.optional("api_key", api_key);
    f.optional("uuids", uuids);
    f.optional("admin", admin);
  }
};

struct JsonCase {
  std::string body;
  std::string content_type;  // empty: no header
  BodyError body_error;
  unsigned status;
  std::string body_prefix;  // of the rejection; the whole body when it ends with '|'
};

// Like QueryReader, an empty fixture that only carries the row.
class JsonReader : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonReader, RejectsWithStatusAndText) {
  const JsonCase& c = GetParam();
  Request request = test::make_request(verb::post, "/p", c.body);
  // Leaving the header out entirely is a separate case from sending a wrong one, and both must end
  // in 415.
  if (!c.content_type.empty()) request.message.set(bhttp::field::content_type, c.content_type);
  request.body_error = c.body_error;
  // The detail is set only along with a body error; those rows expect some text after their
  // prefix.
  if (c.body_error != BodyError::none) request.body_error_detail = "length limit exceeded";
  auto payload = json_payload<UpsertPayload>(request);
  ASSERT_FALSE(payload.has_value());
  const Response& rejection = payload.error();
  EXPECT_EQ(rejection.result_int(), c.status);
  // The bar is a marker and is cut off before comparing. Rows without it pin only the start of the
  // body and require something after it, because the remaining detail is not fixed by this table.
  if (c.body_prefix.ends_with('|')) {
    EXPECT_EQ(rejection.body(), c.body_prefix.substr(0, c.body_prefix.size() - 1));
  } else {
    EXPECT_TRUE(rejection.body().starts_with(c.body_prefix)) << rejection.body();
    EXPECT_GT(rejection.body().size(), c.body_prefix.size()) << "detail missing";
  }
  EXPECT_EQ(rejection[bhttp::field::content_type], "text/plain; charset=utf-8");
}

constexpr const char* kJson = "application/json";
// Rows wrap this in std::string before adding to it, because two character pointers cannot be
// joined with +.
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";

// The rows fix the order of the checks. A body that could not be read is reported first, even
// without a content type; then comes the content type with 415, then JSON syntax with 400, and
// last the shape with 422. Within the shape, a repeated declared member wins over a wrong type,
// and a wrong type wins over a missing member: {"admin":"yes"} reports the string and not the
// absent username. Bytes that are not UTF-8 count as a syntax error, and "application/+json" fails
// because nothing stands before the suffix.
INSTANTIATE_TEST_SUITE_P(
    Extractors, JsonReader,
    ::testing::Values(
        JsonCase{"{}", kJson, BodyError::too_large, 413, "Failed to buffer the request body: "},
        JsonCase{"{}", "", BodyError::too_large, 413, "Failed to buffer the request body: "},
        JsonCase{"{}", kJson, BodyError::unreadable, 400, "Failed to buffer the request body: "},
        JsonCase{"{}", "", BodyError::none, 415,
                 "Expected request with `Content-Type: application/json`|"},
        JsonCase{"{}", "text/plain", BodyError::none, 415,
                 "Expected request with `Content-Type: application/json`|"},
        JsonCase{"{}", "text/json", BodyError::none, 415,
                 "Expected request with `Content-Type: application/json`|"},
        JsonCase{"{}", "application/jsonx", BodyError::none, 415,
                 "Expected request with `Content-Type: application/json`|"},
        JsonCase{"{}", "application/+json", BodyError::none, 415,
                 "Expected request with `Content-Type: application/json`|"},
        JsonCase{"{}", "application json", BodyError::none, 415,
                 "Expected request with `Content-Type: application/json`|"},
        JsonCase{"{", kJson, BodyError::none, 400, "Failed to parse the request body as JSON: "},
        JsonCase{"", kJson, BodyError::none, 400, "Failed to parse the request body as JSON: "},
        JsonCase{"{} x", kJson, BodyError::none, 400, "Failed to parse the request body as JSON: "},
        JsonCase{"{\"username\":\"\xFF\"}", kJson, BodyError::none, 400,
                 "Failed to parse the request body as JSON: "},
        JsonCase{"[\"a\"]", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: sequence, expected an object|"},
        JsonCase{"{}", kJson, BodyError::none, 422,
                 std::string(kShape) + "missing field `username`|"},
        JsonCase{"{\"username\":1}", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: integer `1`, expected a string|"},
        JsonCase{"{\"username\":null}", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: null, expected a string|"},
        JsonCase{"{\"admin\":\"yes\"}", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: string \"yes\", expected a boolean|"},
        JsonCase{"{\"username\":\"a\",\"uuids\":[1.5]}", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: floating point `1.5`, expected a string|"},
        JsonCase{"{\"username\":\"a\",\"uuids\":null}", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: null, expected a sequence|"},
        JsonCase{"{\"username\":\"a\",\"api_key\":{}}", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: map, expected a string|"},
        // A declared member given twice is refused, whatever else is wrong.
        JsonCase{"{\"username\":\"a\",\"username\":\"b\"}", kJson, BodyError::none, 422,
                 std::string(kShape) + "duplicate field `username`|"},
        JsonCase{"{\"admin\":1,\"admin\":true}", kJson, BodyError::none, 422,
                 std::string(kShape) + "duplicate field `admin`|"},
        // Type errors come before missing members.
        JsonCase{"{\"uuids\":\"u\"}", kJson, BodyError::none, 422,
                 std::string(kShape) + "invalid type: string \"u\", expected a sequence|"}));

TEST(JsonReader, AcceptedContentTypes) {
  // Parameters after the semicolon, letter case and surrounding blanks do not matter, and any
  // named subtype ending in +json counts as JSON.
  for (const char* type :
       {"application/json", "application/json; charset=utf-8", "Application/JSON",
        "application/vnd.api+json", " application/json ;x=y", "application/problem+JSON"}) {
    EXPECT_TRUE(is_json_content_type(type)) << type;
  }
}

TEST(JsonReader, ReadsDeclaredMembersAndIgnoresOthers) {
  // This body has a null optional, an undeclared nested member and two absent members, so one read
  // covers all three.
  Request request =
      test::make_request(verb::post, "/p", R"({"username":"a","api_key":null,"extra":[1,{"x":1}]})",
                         {{"content-type", "application/json; charset=utf-8"}});
  auto minimal = json_payload<UpsertPayload>(request);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().body();
  EXPECT_EQ(minimal->username, "a");
  EXPECT_EQ(minimal->api_key, std::nullopt);
  EXPECT_TRUE(minimal->uuids.empty());
  EXPECT_FALSE(minimal->admin);

  // Only the body changes; the content type set above still applies, and the second read must show
  // the new values.
  request.message.body() = R"({"username":"b","api_key":"","uuids":["u1","u2"],"admin":true})";
  auto full = json_payload<UpsertPayload>(request);
  ASSERT_TRUE(full.has_value()) << full.error().body();
  // An empty string is a given value, unlike the null above, which left the member empty.
  EXPECT_EQ(full->api_key, std::optional<std::string>(""));
  EXPECT_EQ(full->uuids, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(full->admin);
}

// Only declared members count as listed: repeats elsewhere are ignored, at any
// depth, and the empty name is a name like any other.
TEST(JsonReader, RepeatedUndeclaredMembersAreIgnored) {
  // In the last body "uuids" repeats inside "extra". It shares a declared name but sits a level
  // deeper, so it is no duplicate of the real member.
  for (const char* body : {R"({"username":"a","extra":[{"x":1,"x":2}]})",
                           R"({"username":"a","":1,"":2})", R"({"x":1,"username":"a","x":2})",
                           R"({"username":"a","uuids":["u"],"extra":{"uuids":1,"uuids":2}})"}) {
    Request request =
        test::make_request(verb::post, "/p", body, {{"content-type", "application/json"}});
    auto payload = json_payload<UpsertPayload>(request);
    ASSERT_TRUE(payload.has_value()) << body << ": " << payload.error().body();
    EXPECT_EQ(payload->username, "a") << body;
  }
}

// Deep nesting is refused before the nested values are built, whatever the
// body's size; the limit itself is still read as JSON.
TEST(JsonReader, NestingDeeperThanTheLimitIsRefused) {
  const std::string too_deep =
      "Failed to parse the request body as JSON: nesting deeper than 64 levels";
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  // Objects and arrays both count as levels: 64 arrays alone are read, but the same 64 inside an
  // object make 65 and are refused. The first row is almost 2 MiB of opening brackets with none
  // closed, yet it reports the depth and not the unfinished text, so the limit acts before the end
  // of input is reached.
  const std::vector<Case> cases = {
      {std::string(2 * 1024 * 1024 - 1, '['), 400, too_deep},
      {std::string(100000, '[') + std::string(100000, ']'), 400, too_deep},
      {std::string(65, '[') + std::string(65, ']'), 400, too_deep},
      {R"({"username":)" + std::string(64, '[') + std::string(64, ']') + "}", 400, too_deep},
      // At the limit the array is read and refused only for its shape.
      {std::string(64, '[') + std::string(64, ']'), 422,
       std::string(kShape) + "invalid type: sequence, expected an object"},
  };
  for (const Case& c : cases) {
    Request request =
        test::make_request(verb::post, "/p", c.body, {{"content-type", "application/json"}});
    auto payload = json_payload<UpsertPayload>(request);
    // Failures print the size and not the body, which can be close to 2 MiB.
    ASSERT_FALSE(payload.has_value()) << c.body.size();
    EXPECT_EQ(payload.error().result_int(), c.status) << c.body.size();
    EXPECT_EQ(payload.error().body(), c.text);
  }
}

TEST(Extension, MissingExtensionIs500) {
  const Request request = test::make_request(verb::get, "/");
  // The lookup goes by the C++ type; the second argument is only the label used in the message. A
  // missing extension gives 500 and not a 4xx, because the client's input plays no part in it.
  auto user = require_extension<int>(request, "User");
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().result_int(), 500u);
  EXPECT_EQ(user.error().body(),
            "Missing request extension: Extension of type `User` was not found");

  Request with = test::make_request(verb::get, "/");
  // The literal is stored as an int, which is the type the lookup below must name.
  with.extensions.insert(7);
  auto found = require_extension<int>(with, "int");
  ASSERT_TRUE(found.has_value());
  // The first star opens the result and the second follows the pointer-like value inside it.
  EXPECT_EQ(**found, 7);
}

// Rejections leave through the same layers as any answer.
TEST(Extractors, RejectionsCarryTheSecurityHeaders) {
  Router router;
  router.post("/p", [](Request& request) -> asio::awaitable<Response> {
    auto payload = json_payload<UpsertPayload>(request);
    // The rejection is already a complete response, so the handler returns it unchanged; the move
    // avoids copying it out of the result.
    if (!payload) co_return std::move(payload.error());
    co_return make_response(bhttp::status::ok);
  });
  // The layer is added to the router and not to the handler, so the handler needs no code of its
  // own for these headers.
  router.layer(security_headers("https://avatars.example"));
  const Handler handler = router.into_handler();

  struct Case {
    std::string content_type;
    std::string body;
    BodyError error;
    unsigned status;
  };
  // One row for each rejection status: unreadable size, wrong type, wrong shape and bad syntax.
  // The 422 row works because an empty object lacks the required username.
  for (const Case& c : {Case{"application/json", "{}", BodyError::too_large, 413},
                        Case{"text/plain", "{}", BodyError::none, 415},
                        Case{"application/json", "{}", BodyError::none, 422},
                        Case{"application/json", "{", BodyError::none, 400}}) {
    Request request = test::make_request(verb::post, "/p", c.body, {});
    request.message.set(bhttp::field::content_type, c.content_type);
    request.body_error = c.error;
    // Goes through the finished handler rather than calling json_payload directly, because the
    // headers are added outside the extractor.
    const Response response = test::call(handler, request);
    EXPECT_EQ(response.result_int(), c.status);
    // Checked on error answers, so a rejection is kept out of caches just as a normal answer would
    // be.
    EXPECT_EQ(response[bhttp::field::cache_control], "no-store");
    EXPECT_EQ(response["x-content-type-options"], "nosniff");
  }
}

}  // namespace
}  // namespace varnhold::http
