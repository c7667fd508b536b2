// libFuzzer target: the JSON reader of core/json (parse_document, read_value,
// FieldReader) and the request-body extractors (http/extractors: json_body,
// payload_from).
//
// The first byte picks a Content-Type, the rest is the body. Checked:
// - parse_document accepts exactly the texts that are JSON and nest at most
//   64 deep, and notes a repeated key exactly when some object repeats one,
//   as told by a SAX pass done here;
// - what it accepts re-serialises with dump_compact and re-parses to the same
//   value without repeats, and the second text equals the first;
// - json_body agrees with parse_document: the same value, or 400 for syntax
//   and depth, 415 for a content type that is not JSON;
// - each read_value takes exactly the values of its type, unchanged;
// - a payload record is filled exactly when its members have the right types
//   and none of them is repeated.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fuzz_common.hpp"
#include "http/extractors.hpp"

namespace {
namespace vh = varnhold::http;
using Json = nlohmann::json;

// Each input is judged twice: a SAX pass records syntax, depth and repeated keys, and
// parse_document must reach the same verdict. An accepted value is written and parsed again, then
// it and its direct children go through the typed readers and its root through the payload check.
// Last, the same text goes through json_body as a request, whose outcome is compared with the
// first parse. A disagreement aborts the process, so later steps may rely on what earlier ones
// established.
[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  varnhold_fuzz::die("json_fuzz", what, detail);
}

// What a plain SAX pass learns about a text.
struct Facts final : nlohmann::json_sax<Json> {
  int depth = 0;
  int max_depth = 0;
  bool repeated_key = false;
  // One entry per container still open, innermost last: a key set for an object, nullopt for an
  // array. Its size equals depth.
  std::vector<std::optional<std::set<std::string>>> open;

  // Scalars matter to neither depth nor keys; returning true keeps the parser going.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back(std::set<std::string>{});
    return enter();
  }
  bool key(string_t& name) override {
    // Keys are compared only within the innermost object, as closed children have been popped by
    // then. {"a":1,"a":2} sets the flag, while {"a":{"a":1}} does not, since each object has its
    // own set.
    if (!open.empty() && open.back() && !open.back()->insert(name).second) repeated_key = true;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    open.emplace_back(std::nullopt);
    return enter();
  }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // False stops the pass and makes sax_parse return false, so the facts gathered so far describe
    // only part of the text.
    return false;
  }

 private:
  bool enter() {
    // Counts the container just opened, so [] has depth 1 and [[1],2] has depth 2.
    max_depth = std::max(max_depth, ++depth);
    return true;
  }
  bool leave() {
    --depth;
    open.pop_back();
    return true;
  }
};

// Depth measured on the built value, counted as Facts counts it: 0 for a scalar, 1 for an empty
// container. It recurses once per level, so it should run only on values whose text has already
// passed the depth check.
int nesting(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

// Target record for payload_from, with one required member and one optional member for each kind
// of reader. A member added here also needs its key and type rule in check_payload, or the
// expected verdict drifts from the real one.
struct Payload {
  std::string name;
  std::optional<std::string> api_key;
  std::vector<std::string> uuids;
  bool admin = false;
  std::uint64_t count = 0;
  std::int64_t offset = 0;
  Json extra;
  void fields(varnhold::json::FieldReader& f) {
    f.required("name", name);
    f.optional("api_key", api_key);
    f.optional("uuids", uuids);
    f.optional("admin", admin);
    f.optional("count", count);
    f.optional("offset", offset);
    f.optional("extra", extra);
  }
};

bool is_string_list(const Json& v) {
  // An empty array passes, as it holds nothing of a wrong type.
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

bool fits_i64(const Json& v) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer is true for both. So -1 passes here, while 9223372036854775807 passes the
  // range test below and 9223372036854775808 fails it.
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX;
}

// Each reader on one value: accepted exactly for its type, and unchanged.
void check_readers(const Json& v) {
  using varnhold::json::read_value;
  std::string s;
  if (read_value(v, s).has_value() != v.is_string()) die("string reader");
  if (v.is_string() && s != v.get<std::string>()) die("string reader changed the value");
  bool b = false;
  if (read_value(v, b).has_value() != v.is_boolean()) die("bool reader");
  if (v.is_boolean() && Json(b) != v) die("bool reader changed the value");
  std::uint64_t u = 0;
  if (read_value(v, u).has_value() != v.is_number_unsigned()) die("u64 reader", v.dump());
  if (v.is_number_unsigned() && Json(u) != v) die("u64 reader changed the value");
  std::int64_t i = 0;
  if (read_value(v, i).has_value() != fits_i64(v)) die("i64 reader", v.dump());
  if (fits_i64(v) && Json(i) != v) die("i64 reader changed the value");
  std::vector<std::string> list;
  if (read_value(v, list).has_value() != is_string_list(v)) die("list reader");
  if (is_string_list(v) && Json(list) != v) die("list reader changed the value");
  Json any;
  // This reader has no type to refuse, so it must succeed on every value.
  if (!read_value(v, any) || any != v) die("json reader changed the value");
}

void check_payload(varnhold::json::Node node) {
  const Json& v = node;
  const auto payload = vh::payload_from<Payload>(node);
  // The order matters: operator[] on a const object requires the key to exist, so contains has to
  // come first.
  bool fits = v.is_object() && v.contains("name") && v["name"].is_string();
  for (const char* key : {"name", "api_key", "uuids", "admin", "count", "offset", "extra"}) {
    // Only the record's own keys count; a repeated key that the record does not name leaves the
    // payload acceptable.
    if (node.repeats(key)) fits = false;
  }
  if (v.is_object()) {
    // An absent member is fine and a present one must have its type. Null passes only for api_key,
    // so {"name":"x","admin":null} must be refused; extra has no rule because any value fits it.
    const auto type_ok = [&](const char* key, auto&& ok) { return !v.contains(key) || ok(v[key]); };
    fits = fits && type_ok("api_key", [](const Json& x) { return x.is_null() || x.is_string(); }) &&
           type_ok("uuids", is_string_list) &&
           type_ok("admin", [](const Json& x) { return x.is_boolean(); }) &&
           type_ok("count", [](const Json& x) { return x.is_number_unsigned(); }) &&
           type_ok("offset", fits_i64);
  }
  if (payload.has_value() != fits) die("payload_from decides against the member types", v.dump());
  if (!payload) {
    if (payload.error().result_int() != 422) die("a refused payload is not 422");
    return;
  }
  // A payload that got here matched fits, so v is an object with a string name and the lookup is
  // valid.
  if (Json(payload->name) != v["name"]) die("name changed");
  if (v.contains("uuids") && Json(payload->uuids) != v["uuids"]) die("uuids changed");
  // A null api_key is accepted above but has no string to compare, so it is skipped.
  if (v.contains("api_key") && !v["api_key"].is_null() &&
      (!payload->api_key || Json(*payload->api_key) != v["api_key"])) {
    die("api_key changed");
  }
  if (v.contains("extra") && payload->extra != v["extra"]) die("extra changed");
}

// The first input byte modulo the table size picks the entry, so reordering or resizing the table
// changes what saved inputs mean. Which entries count as JSON is asked of is_json_content_type
// below, not stated here.
constexpr std::string_view kContentTypes[] = {
    "application/json",         "application/json; charset=utf-8",
    "Application/Problem+JSON", "text/plain",
    "application/+json",        "application/jsonx",
    " application/json ",       "application/json/x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no content type to pick. A single byte is still a case: it
  // leaves an empty body, which is not JSON.
  if (size == 0) return 0;
  const std::string_view content_type = kContentTypes[data[0] % std::size(kContentTypes)];
  const std::string_view text = varnhold_fuzz::as_text(data + 1, size - 1);

  Facts facts;
  const bool syntax_ok = Json::sax_parse(text, &facts);
  const auto parsed = varnhold::json::parse_document(text);
  // The limit is inclusive: 64 nested arrays must be accepted and 65 refused. A failed pass
  // settles the verdict whatever depth it had reached.
  const bool should_accept = syntax_ok && facts.max_depth <= 64;
  if (parsed.has_value() != should_accept) {
    die(parsed ? "parse_document accepted a text it must refuse"
               : "parse_document refused a good text",
        parsed ? std::string_view{} : std::string_view(parsed.error().message));
  }

  if (parsed) {
    const Json& value = parsed->value();
    if (parsed->repeats_any_key() != facts.repeated_key) die("repeated keys noted wrongly");
    // An upper bound, not equality with max_depth: an object keeps one member per key, so a text
    // with repeated keys may nest deeper than its value.
    if (nesting(value) > 64) die("an accepted value nests over 64");
    const auto dumped = varnhold::json::dump_compact(value);
    if (!dumped) die("an accepted value cannot be written", dumped.error().message);
    const auto again = varnhold::json::parse_document(*dumped);
    if (!again) die("the written text is refused", again.error().message);
    if (again->value() != value) die("the written text reads as another value", *dumped);
    if (again->repeats_any_key()) die("the written text repeats a key", *dumped);
    const auto dumped_again = varnhold::json::dump_compact(again->value());
    if (!dumped_again || *dumped_again != *dumped) die("writing twice gives other text");
    check_readers(value);
    if (value.is_structured()) {
      // One level down suffices to give the readers object members and array elements as well as
      // the root.
      for (const auto& item : value) check_readers(item);
    }
    check_payload(parsed->root());
  }

  vh::Request request;
  request.message.set(vh::bhttp::field::content_type, content_type);
  request.message.body() = std::string(text);
  const auto body = vh::json_body(request);
  // The content type decides before the body does, so even a malformed body must give 415 here,
  // not 400.
  if (!vh::is_json_content_type(content_type)) {
    if (body || body.error().result_int() != 415) die("a non-JSON content type is not 415");
    return 0;
  }
  if (parsed) {
    if (!body || body->value() != parsed->value()) {
      die("json_body reads another value than parse_document");
    }
  } else {
    if (body) die("json_body accepted what parse_document refused");
    // Bad syntax and too deep nesting share this status; 422 is kept for well-formed JSON that
    // does not fit the record.
    if (body.error().result_int() != 400u) {
      die("json_body refused with the wrong status", std::string(body.error().body()));
    }
  }
  return 0;
}
