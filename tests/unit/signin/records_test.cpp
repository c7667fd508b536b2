/*
 * Checks how JSON text is read into the sign-in records and how stored records are written back,
 * down to the exact bytes and the exact error messages. Most inputs are made by changing one piece
 * of a complete sample text, so a row shows only what differs. Each input goes through a small
 * reader function that parses it and returns either text to compare or the parse error. The
 * remaining tests check that a rewritten account reads back equal, that a stored file keeps its
 * key order, and at which second a value expires.
 */
#include "signin/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold {
namespace {

// A complete cached account in the exact compact form it is written in.
const std::string kAccount =
    R"({"cache_key":"k1",)"
    R"("msa":{"expires_at":1700000000,"data":{"token_type":"bearer","expires_in":3600,)"
    R"("scope":"sc","access_token":"at","refresh_token":"rt","user_id":"uid"}},)"
    R"("xbl":{"expires_at":1700000100,"data":{"token":"xt","user_hash":"uh"}},)"
    R"("mca":{"expires_at":1700000200,"data":{"username":"mu","roles":["r1"],)"
    R"("access_token":"mt","token_type":"Bearer","expires_in":86400}},)"
    R"("profile":{"id":"0123abcd-4567-89ef-0123-456789abcdef","name":"Steve",)"
    R"("skins":[{"id":"s1","state":"ACTIVE","url":"http://x/s"}],"capes":[]}})";

// The sample holds a second claim, `gtg`, beside the hash so that rows can break a claim the
// summary never prints and still expect an error.
const std::string kXbox =
    R"({"IssueInstant":"2024-01-01T00:00:00Z","NotAfter":"2024-01-02T00:00:00Z",)"
    R"("Token":"xtok","DisplayClaims":{"xui":[{"uhs":"hash1","gtg":"tag"}]}})";

// Ends in `5}` because rows replace exactly that piece, either to append more keys or to change
// the interval. It must stay the only place where those two characters meet.
const std::string kDevice =
    R"({"user_code":"ABCD","device_code":"dc","verification_uri":"https://v",)"
    R"("expires_in":900,"interval":5})";

// `base` with its only occurrence of `from` replaced by `to`.
std::string with(const std::string& base, std::string_view from, std::string_view to) {
  // Requiring exactly one match keeps a row from silently testing the unchanged sample or the
  // wrong spot, for instance when a key such as `expires_in` occurs in two records.
  auto pos = base.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  // Searching from `pos + 1` also finds overlapping matches. If the first search failed, the sum
  // wraps to 0 and the search finds nothing again, so only the missing piece is reported.
  EXPECT_EQ(base.find(from, pos + 1), std::string::npos) << from;
  std::string out = base;
  // The failed check above does not stop the function, and `replace` would throw if it were given
  // `npos` as a position.
  if (pos != std::string::npos) out.replace(pos, from.size(), to);
  return out;
}

// Reads the text and writes the record back (stored records) or summarises
// what was read (answers that are never written).
template <class T>
Result<std::string> rewrite(std::string_view text) {
  // Parsing and writing can both fail, and either error ends up in the same result type, so a
  // table row need not say which step it came from.
  auto record = parse_record<T>(text);
  if (!record) return std::unexpected(record.error());
  return record_text(*record);
}

Result<std::string> read_xbox(std::string_view text) {
  auto r = parse_record<XboxLiveAuthResponse>(text);
  if (!r) return std::unexpected(r.error());
  // Joins one value from each level of the answer, so a single comparison covers the token, the
  // expiry and the hash nested in the claims.
  return r->token + " " + r->not_after + " " + r->display_claims.at("xui").at(0).at("uhs");
}

Result<std::string> read_device(std::string_view text) {
  auto r = parse_record<DeviceCodeResponse>(text);
  if (!r) return std::unexpected(r.error());
  // The numbers are printed from the parsed integers, which shows they were read as numbers and
  // not copied as text.
  return r->user_code + " " + r->device_code + " " + r->verification_uri + " " +
         std::to_string(r->expires_in) + " " + std::to_string(r->interval);
}

TEST(Records, ReadAndWriteTable) {
  using Read = Result<std::string> (*)(std::string_view);
  // The template instance converts to a plain function pointer, so it fits the same column as the
  // two summary readers.
  const Read account = rewrite<CachedAccount>;
  struct Case {
    const char* name;
    Read read;
    std::string input;
    std::string output;  // written form (or summary) when it reads
    // An empty string here means that the row must read; the loop tests this column and not
    // `output`.
    std::string error;   // set when it must not read
  };
  // The form in which ids are written. Rows replace it with other accepted spellings (no hyphens,
  // upper case, braces, a URN prefix) and expect this one back.
  const std::string canonical_id = R"("id":"0123abcd-4567-89ef-0123-456789abcdef")";
  // Repeated keys follow three rules. A listed key may occur once, and `email` counts as
  // `cache_key`, so having both is a duplicate. Unlisted keys may repeat, since they are dropped.
  // Inside generic values and claims the last one wins. Numbers must be written as integers:
  // `3.6e3` equals 3600 but is still refused as floating point. For nesting, the account and
  // profile objects add two levels, so 61 arrays make 63 and pass, while 64 make 66 and fail.
  const Case cases[] = {
      {"canonical account round-trips byte for byte", account, kAccount, kAccount, ""},
      {"spaced input is written compactly", account,
       with(with(kAccount, R"({"cache_key":"k1",)", "{ \"cache_key\" : \"k1\" ,\n"),
            R"("name":"Steve")", R"("name": "Steve")"),
       kAccount, ""},
      {"email is another name for cache_key", account,
       with(kAccount, R"("cache_key":)", R"("email":)"), kAccount, ""},
      {"email and cache_key together", account,
       with(kAccount, R"({"cache_key":"k1",)", R"({"cache_key":"k1","email":"k1",)"), "",
       "duplicate field `cache_key`"},
      {"missing cache_key", account, with(kAccount, R"("cache_key":"k1",)", ""), "",
       "missing field `cache_key`"},
      {"missing profile", account, kAccount.substr(0, kAccount.find(R"(,"profile")")) + "}", "",
       "missing field `profile`"},
      {"missing nested key", account, with(kAccount, R"("user_hash":"uh")", R"("uh":"uh")"), "",
       "missing field `user_hash`"},
      {"duplicate top-level key", account,
       with(kAccount, R"({"cache_key":"k1",)", R"({"cache_key":"k1","cache_key":"k2",)"), "",
       "duplicate field `cache_key`"},
      {"duplicate nested key", account,
       with(kAccount, R"("access_token":"at")", R"("access_token":"at","access_token":"a2")"), "",
       "duplicate field `access_token`"},
      {"fractional expires_in", account,
       with(kAccount, R"("expires_in":3600,)", R"("expires_in":3600.0,)"), "",
       "invalid type: floating point `3600.0`, expected u64"},
      {"exponent expires_in", account,
       with(kAccount, R"("expires_in":3600,)", R"("expires_in":3.6e3,)"), "",
       "invalid type: floating point `3600.0`, expected u64"},
      {"negative expires_at", account,
       with(kAccount, R"("expires_at":1700000100)", R"("expires_at":-1)"), "",
       "invalid value: integer `-1`, expected u64"},
      {"text expires_in", account,
       with(kAccount, R"("expires_in":86400)", R"("expires_in":"86400")"), "",
       "invalid type: string \"86400\", expected u64"},
      {"non-text role", account, with(kAccount, R"(["r1"])", R"(["r1",2])"), "",
       "invalid type: integer `2`, expected a string"},
      {"null token", account, with(kAccount, R"("token":"xt")", R"("token":null)"), "",
       "invalid type: null, expected a string"},
      {"account that is not an object", account, "[" + kAccount + "]", "",
       "invalid type: sequence, expected struct CachedAccount"},
      {"unlisted keys are dropped on rewrite", account,
       with(with(kAccount, R"({"cache_key":"k1",)", R"({"extra":{"a":1},"cache_key":"k1",)"),
            R"("user_hash":"uh")", R"("user_hash":"uh","xuid":"9")"),
       kAccount, ""},
      {"32-digit upper-case id is written hyphenated", account,
       with(kAccount, canonical_id, R"("id":"0123ABCD456789EF0123456789ABCDEF")"), kAccount, ""},
      {"braced id", account,
       with(kAccount, canonical_id, R"("id":"{0123abcd-4567-89ef-0123-456789abcdef}")"), kAccount,
       ""},
      {"urn id", account,
       with(kAccount, canonical_id, R"("id":"urn:uuid:0123abcd-4567-89ef-0123-456789abcdef")"),
       kAccount, ""},
      {"malformed id", account,
       with(kAccount, canonical_id, R"("id":"0123abcd-4567-89ef-0123-456789abcdeg")"), "",
       "invalid value: string \"0123abcd-4567-89ef-0123-456789abcdeg\", expected a UUID"},
      {"skins keys are written sorted", account,
       with(kAccount, R"({"id":"s1","state":"ACTIVE","url":"http://x/s"})",
            R"({"url":"http://x/s","state":"ACTIVE","id":"s1"})"),
       kAccount, ""},
      {"nested generic values keep content, keys sorted", account,
       with(kAccount, R"("capes":[])", R"("capes":[{"z":[1,2.5,{"b":null,"a":true}],"a":"x"},7])"),
       with(kAccount, R"("capes":[])", R"("capes":[{"a":"x","z":[1,2.5,{"a":true,"b":null}]},7])"),
       ""},
      {"repeated unlisted keys are ignored", account,
       with(with(kAccount, R"({"cache_key":"k1",)",
                 R"({"extra":1,"extra":{"a":2},"cache_key":"k1",)"),
            R"("user_hash":"uh")", R"("user_hash":"uh","xuid":"8","xuid":"9")"),
       kAccount, ""},
      {"repeated key inside skins keeps its last value", account,
       with(kAccount, R"({"id":"s1",)", R"({"id":"s0","id":"s1",)"), kAccount, ""},
      {"repeats inside a dropped unlisted value stay there", account,
       with(kAccount, R"({"cache_key":"k1",)",
            R"({"junk":{"token":"a","token":"b"},"junk":{"x":1},"cache_key":"k1",)"),
       kAccount, ""},
      {"listed profile key twice", account,
       with(kAccount, R"("name":"Steve")", R"("name":"Steve","name":"Alex")"), "",
       "duplicate field `name`"},
      {"listed expiry key twice", account,
       with(kAccount, R"("expires_at":1700000100)",
            R"("expires_at":1700000100,"expires_at":1700000100)"),
       "", "duplicate field `expires_at`"},
      {"email twice", account,
       with(kAccount, R"({"cache_key":"k1",)", R"({"email":"k1","email":"k2",)"), "",
       "duplicate field `cache_key`"},
      {"nesting deeper than the limit, inside capes", account,
       with(kAccount, R"("capes":[])", R"("capes":)" + std::string(64, '[') + std::string(64, ']')),
       "", "nesting deeper than 64 levels"},
      {"nesting up to the limit", account,
       with(kAccount, R"("capes":[])", R"("capes":)" + std::string(61, '[') + std::string(61, ']')),
       with(kAccount, R"("capes":[])", R"("capes":)" + std::string(61, '[') + std::string(61, ']')),
       ""},
      {"syntax error repeats nothing it read", account,
       with(kAccount, R"("access_token":"at")", R"("access_token":"secret-at" x)"), "",
       "[json.exception.parse_error.101] parse error at line 1, column 138: syntax error while "
       "parsing object - invalid literal; expected '}'"},
      {"xbox answer", read_xbox, kXbox, "xtok 2024-01-02T00:00:00Z hash1", ""},
      {"xbox numeric claim", read_xbox, with(kXbox, R"("gtg":"tag")", R"("gtg":5)"), "",
       "invalid type: integer `5`, expected a string"},
      {"xbox null claim", read_xbox, with(kXbox, R"("gtg":"tag")", R"("gtg":null)"), "",
       "invalid type: null, expected a string"},
      {"xbox object claim", read_xbox, with(kXbox, R"("gtg":"tag")", R"("gtg":{})"), "",
       "invalid type: map, expected a string"},
      {"xbox lower-case key", read_xbox, with(kXbox, R"("Token")", R"("token")"), "",
       "missing field `Token`"},
      {"xbox repeated claim keeps its last value", read_xbox,
       with(kXbox, R"({"uhs":"hash1",)", R"({"uhs":"hash0","uhs":"hash1",)"),
       "xtok 2024-01-02T00:00:00Z hash1", ""},
      {"xbox repeated claim list keeps the last", read_xbox,
       with(kXbox, R"({"xui":)", R"({"xui":[{"uhs":"old"}],"xui":)"),
       "xtok 2024-01-02T00:00:00Z hash1", ""},
      {"xbox listed key twice", read_xbox,
       with(kXbox, R"("Token":"xtok",)", R"("Token":"a","Token":"xtok",)"), "",
       "duplicate field `Token`"},
      {"device code repeated unlisted key", read_device,
       with(kDevice, "5}", R"(5,"message":"a","message":"b"})"), "ABCD dc https://v 900 5", ""},
      {"device code listed key twice", read_device, with(kDevice, "5}", R"(5,"interval":5})"), "",
       "duplicate field `interval`"},
      {"device code answer", read_device, kDevice, "ABCD dc https://v 900 5", ""},
      {"device code fractional interval", read_device, with(kDevice, "5}", "5.5}"), "",
       "invalid type: floating point `5.5`, expected u64"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure, which matters because all rows share the same few
    // checks.
    SCOPED_TRACE(c.name);
    auto got = c.read(c.input);
    if (c.error.empty()) {
      // A failed `ASSERT` leaves the whole test, so later rows do not run; it is needed because
      // the next line reads the value.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.output);
    } else {
      // On an unexpected success this prints the text that was read, since there is no error to
      // show.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(Records, RewrittenAccountReadsBackEqual) {
  // Starts from an id spelled differently from its written form, so the two texts differ while the
  // two records must be equal. This shows that the spelling is not kept in the record.
  auto first =
      parse_record<CachedAccount>(with(kAccount, R"("id":"0123abcd-4567-89ef-0123-456789abcdef")",
                                       R"("id":"0123ABCD456789EF0123456789ABCDEF")"));
  ASSERT_TRUE(first.has_value());
  auto text = record_text(*first);
  ASSERT_TRUE(text.has_value());
  auto second = parse_record<CachedAccount>(*text);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(second->profile.id.simple(), "0123abcd456789ef0123456789abcdef");
}

// A stored accounts_cache.json (tests/data) reads and writes back byte for
// byte: every record's keys in the order its field list fixes.
TEST(Records, StoredFileRoundTripsInItsKeyOrder) {
  // The path is built from the source directory macro, so the test does not depend on the
  // directory it is run from.
  std::ifstream file(std::filesystem::path(VARNHOLD_SOURCE_DIR) / "tests/data/accounts_cache.json");
  ASSERT_TRUE(file);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (stored.ends_with('\n')) stored.pop_back();
  auto list = parse_record_list<CachedAccount>(stored);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  // Checks a list with more than one entry, whose order must survive as well.
  EXPECT_EQ((*list)[1].mca.data.roles, (std::vector<std::string>{"r1", "r2"}));
  // The ordered type keeps keys as they were inserted, so the order in the output is the one
  // `to_json()` produces. A sorting JSON type would hide a change in that order.
  json::OrderedJson array = json::OrderedJson::array();
  for (const CachedAccount& account : *list) array.push_back(account.to_json());
  auto written = json::dump_compact(array);
  ASSERT_TRUE(written) << written.error().message;
  // Trailing newlines were removed from the stored text because the compact writer adds none;
  // every other byte must match.
  EXPECT_EQ(*written, stored);
}

// The expiry second itself still counts as valid: a value expiring at 1000 is usable at 1000 and
// gone at 1001. `get` has to agree with `is_expired` at both points, returning a null pointer once
// the value has expired.
TEST(ExpiringValue, ExpiresOnlyAfterItsLastSecond) {
  ExpiringValue<XboxLiveAuth> value{1000, {"tok", "hash"}};
  EXPECT_FALSE(value.is_expired(999));
  EXPECT_FALSE(value.is_expired(1000));
  ASSERT_NE(value.get(1000), nullptr);
  EXPECT_EQ(value.get(1000)->token, "tok");
  EXPECT_TRUE(value.is_expired(1001));
  EXPECT_EQ(value.get(1001), nullptr);
}

// Leaves out the time argument to exercise the default. The margin of an hour on either side keeps
// the result independent of how long the test takes.
TEST(ExpiringValue, DefaultClockIsTheWallClock) {
  const auto now = static_cast<std::uint64_t>(unix_now());
  // The outer parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_FALSE((ExpiringValue<XboxLiveAuth>{now + 3600, {}}).is_expired());
  EXPECT_TRUE((ExpiringValue<XboxLiveAuth>{now - 3600, {}}).is_expired());
}

}  // namespace
}  // namespace varnhold
