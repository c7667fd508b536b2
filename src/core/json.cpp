#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

namespace varnhold::json {

namespace {

struct TooDeep {};

// Tracks the keys seen in each open object while the parser runs, and stops
// it at the nesting limit before the nested values are built.
struct DuplicateKeyCheck {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth >= max_nesting) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= max_nesting) throw TooDeep{};
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !duplicate) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second) duplicate = key;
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
    return value.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::expected<Json, ParseFailure> parse_strict_detailed(std::string_view text) {
  using Kind = ParseFailure::Kind;
  DuplicateKeyCheck check;
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), std::ref(check));
  } catch (const TooDeep&) {
    return std::unexpected(
        ParseFailure{Kind::too_deep, fmt::format("nesting deeper than {} levels", max_nesting)});
  } catch (const std::exception& e) {
    return std::unexpected(ParseFailure{Kind::syntax, e.what()});
  }
  if (check.duplicate) {
    return std::unexpected(
        ParseFailure{Kind::duplicate_key, fmt::format("duplicate field `{}`", *check.duplicate)});
  }
  return value;
}

Result<Json> parse_strict(std::string_view text) {
  auto value = parse_strict_detailed(text);
  if (value) return std::move(*value);
  // State files may hold tokens: a syntax error never repeats what it last read.
  if (value.error().kind == ParseFailure::Kind::syntax) {
    return fail(without_input_echo(value.error().message));
  }
  return fail(std::move(value.error().message));
}

std::string without_input_echo(std::string_view message) {
  constexpr std::string_view echo = "; last read: '";
  const auto start = message.find(echo);
  if (start == std::string_view::npos) return std::string(message);
  // The echoed text may itself hold quotes; what follows it, if anything, is
  // "'; expected …".
  std::string out(message.substr(0, start));
  const auto expected = message.rfind("'; expected ");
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

Result<const Json*> member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "map"));
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

Result<std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> as_u64(const Json& value) {
  // get<uint64_t>() would accept 3600.0, 3.6e3 and -1; only an unsigned
  // integer literal is a u64.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value: {}, expected u64", describe(value)));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

Result<std::vector<std::string>> as_string_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto text = as_string(element);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

namespace {

template <class Convert>
auto read_member(const Json& object, std::string_view key, Convert convert)
    -> decltype(convert(object)) {
  auto found = member(object, key);
  if (!found) return std::unexpected(found.error());
  return convert(**found);
}

}  // namespace

Result<std::string> read_string(const Json& object, std::string_view key) {
  return read_member(object, key, as_string);
}

Result<bool> read_bool(const Json& object, std::string_view key) {
  return read_member(object, key, as_bool);
}

Result<std::uint64_t> read_u64(const Json& object, std::string_view key) {
  return read_member(object, key, as_u64);
}

Result<std::vector<std::string>> read_string_list(const Json& object, std::string_view key) {
  return read_member(object, key, as_string_list);
}

}  // namespace varnhold::json
