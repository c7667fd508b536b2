/*
 * Turns JSON text into a document and its values into typed fields or error texts. While the
 * library parses, a callback records repeated keys under the address of each object's member
 * table; nodes look them up there later, so the answer holds only for values still sitting in the
 * parsed tree, not for copies. Exceptions from parsing and dumping become returned errors. A field
 * reader stores failures as members are read and reports one of them in `finish`, so a record is
 * usable only after that call succeeds.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <unordered_set>

namespace varnhold::json {

namespace {

// Thrown through the parser to abort it. It does not derive from std::exception, so the handler
// for syntax errors cannot catch it.
struct TooDeep {};

// Notes, per object, the keys seen more than once while the parser runs, and
// stops it at the nesting limit before the nested values are built.
struct RepeatTracker {
  // Both stacks grow at object_start and shrink at object_end together, so their last entries
  // belong to the innermost open object. Arrays push nothing.
  std::vector<std::unordered_set<std::string>> seen;  // one per open object
  std::vector<KeySet> repeated;                       // the same
  std::unordered_map<const Json::object_t*, KeySet>* out;

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // The outermost value has depth 0, so depths 0 to 63 pass and the 65th level throws.
        if (depth >= max_nesting) throw TooDeep{};
        seen.emplace_back();
        repeated.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= max_nesting) throw TooDeep{};
        break;
      case Json::parse_event_t::key:
        if (!seen.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          // A failed insert means the key was already seen in this object: for {"a":1,"a":2,"a":3}
          // the second and third `a` both land in the set, which holds it once.
          if (!seen.back().insert(key).second) repeated.back().insert(key);
        }
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) {
          // The table of a value that a repeated key replaced is freed and may
          // be reused by a later object: every finished object sets or clears
          // the entry of its address.
          const auto* table = parsed.get_ptr<const Json::object_t*>();
          if (table != nullptr) {
            if (repeated.back().empty()) {
              out->erase(table);
            } else {
              (*out)[table] = std::move(repeated.back());
            }
          }
          seen.pop_back();
          repeated.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  }
};

template <class J>
Result<std::string> dump_any(const J& value) {
  try {
    // Throws on a string that is not valid UTF-8, under the library's default strict handling.
    return value.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

bool Node::repeats(std::string_view key) const {
  const auto* table = value_->get_ptr<const Json::object_t*>();
  if (table == nullptr) return false;
  auto found = document_->repeated_.find(table);
  return found != document_->repeated_.end() && found->second.contains(key);
}

std::expected<Document, ParseFailure> parse_document_detailed(std::string_view text) {
  using Kind = ParseFailure::Kind;
  Document document;
  RepeatTracker tracker{{}, {}, &document.repeated_};
  try {
    // std::ref makes the library's copies of the callback share this one tracker. The recorded
    // addresses survive the later move of the document, since moving a value hands over its
    // heap-allocated table.
    document.value_ = Json::parse(text.begin(), text.end(), std::ref(tracker));
  } catch (const TooDeep&) {
    return std::unexpected(
        ParseFailure{Kind::too_deep, fmt::format("nesting deeper than {} levels", max_nesting)});
  } catch (const std::exception& e) {
    return std::unexpected(ParseFailure{Kind::syntax, e.what()});
  }
  return document;
}

Result<Document> parse_document(std::string_view text) {
  auto document = parse_document_detailed(text);
  if (document) return std::move(*document);
  if (document.error().kind == ParseFailure::Kind::syntax) {
    return fail(without_input_echo(document.error().message));
  }
  // The depth message is built from the limit alone and holds no input text, so it needs no
  // stripping.
  return fail(std::move(document.error().message));
}

std::string without_input_echo(std::string_view message) {
  constexpr std::string_view echo = "; last read: '";
  const auto start = message.find(echo);
  if (start == std::string_view::npos) return std::string(message);
  // The echoed text may itself hold quotes; what follows it, if anything, is
  // "'; expected …".
  std::string out(message.substr(0, start));
  const auto expected = message.rfind("'; expected ");
  // The bound rejects a match that starts at the quote ending `echo` itself. For "error; last
  // read: 'ab'; expected ']'", start is 5, the echoed text begins at 19 and the match is at 21;
  // adding 1 drops the closing quote, giving "error; expected ']'".
  if (expected != std::string_view::npos && expected >= start + echo.size()) {
    out += message.substr(expected + 1);
  }
  return out;
}

std::string without_string_values(std::string_view message) {
  constexpr std::string_view marker = "string \"";
  std::string out;
  while (true) {
    const auto at = message.find(marker);
    if (at == std::string_view::npos) break;
    out += message.substr(0, at);
    out += "a string";
    // The value is JSON-escaped: its end is the first quote not escaped.
    std::size_t i = at + marker.size();
    while (i < message.size() && message[i] != '"') i += message[i] == '\\' ? 2 : 1;
    // An unterminated value leaves `i` at the end, or one past it after a trailing backslash; the
    // clamp keeps remove_prefix within the text and drops the rest.
    message.remove_prefix(std::min(i + 1, message.size()));
  }
  out += message;
  return out;
}

Result<std::string> dump_compact(const Json& value) {
  return dump_any(value);
}
Result<std::string> dump_compact(const OrderedJson& value) {
  return dump_any(value);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      // Invalid UTF-8 is replaced so that building an error text does not throw. The quoted,
      // escaped form is also what `without_string_values` searches for.
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.dump());
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

Result<void> expect_object(const Json& value, std::string_view expected) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
  return {};
}

Result<void> read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Result<void> read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Result<void> read_value(const Json& value, std::uint64_t& out) {
  // get<uint64_t>() would accept 3600.0, 3.6e3 and -1; only an unsigned
  // integer literal is a u64.
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  // Parsed unsigned literals have returned above, so this is a negative one. A literal beyond the
  // u64 range is parsed as floating point and gets the type error below.
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value: {}, expected u64", describe(value)));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

Result<void> read_value(const Json& value, std::int64_t& out) {
  // is_number_integer() is also true for unsigned values, which need the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  // 9223372036854775807 passes; 9223372036854775808 would not fit and falls through to the error.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  return std::unexpected(invalid_type(value, "i64"));
}

Result<void> read_value(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  // Collected aside so that a bad element leaves `out` untouched: ["a",1] fails on the 1 with
  // "expected a string".
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    std::string text;
    if (auto read = read_value(item, text); !read) return read;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return {};
}

Result<void> read_value(const Json& value, Json& out) {
  out = value;
  return {};
}

const Json* FieldReader::listed(std::string_view key) {
  // Only the first repeated key is kept. The lookup needs no type check first, as it is false for
  // anything but an object.
  if (!repeated_ && object_.repeats(key)) repeated_ = std::string(key);
  if (!object_->is_object()) return nullptr;
  auto it = object_->find(key);
  // Points into the document instead of copying, because a child node finds its repeated keys by
  // address.
  return it == object_->end() ? nullptr : &*it;
}

Result<void> FieldReader::finish() const {
  // Takes precedence whatever the order of the reads: a repeated key whose last value also has the
  // wrong type is reported as a duplicate.
  if (repeated_) return fail(fmt::format("duplicate field `{}`", *repeated_));
  if (invalid_) return std::unexpected(*invalid_);
  if (missing_) return std::unexpected(*missing_);
  return {};
}

}  // namespace varnhold::json
