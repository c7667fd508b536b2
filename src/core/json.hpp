#pragma once
// Strict JSON reading shared by every module that reads JSON from outside or
// from state files, and compact writing.
//
// Reading rules: a key that occurs twice in one object is an error; a member
// that a reader asks for must be present and of the exact JSON type; a u64 is
// a non-negative integer literal (no fraction, no exponent). Error texts name
// the key or describe the offending value, e.g. "missing field `x`",
// "duplicate field `x`", "invalid type: string \"a\", expected u64".
//
// Generic values use `nlohmann::json` (objects keep their keys sorted); records
// with a fixed key order build `nlohmann::ordered_json` by hand.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace varnhold::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by every reader, so
// that a body of 2 MiB of "[" costs no more than its own bytes.
inline constexpr int max_nesting = 64;

// Parses a whole JSON text; duplicate keys (at any depth) and nesting deeper
// than `max_nesting` are errors. Syntax errors carry the JSON library's
// message with its position and kind, but never the text it last read: a state
// file's text may hold tokens.
Result<Json> parse_strict(std::string_view text);

// Why a strict parse failed, for readers that answer each kind their own way.
struct ParseFailure {
  enum class Kind { syntax, too_deep, duplicate_key };
  Kind kind;
  // syntax: the library's message as it is, tag and input echo included;
  // too_deep: "nesting deeper than 64 levels"; duplicate_key: "duplicate field `k`".
  std::string message;
};

// parse_strict with the kind of failure kept apart. A syntax error wins over a
// repeated key found before it.
std::expected<Json, ParseFailure> parse_strict_detailed(std::string_view text);

// The library's parse error message without the echo of the input
// ("; last read: '…'").
std::string without_input_echo(std::string_view message);

// `message` with the content of every quoted string value taken out
// (`string "abc"` becomes `a string`), for errors about files that hold secrets.
std::string without_string_values(std::string_view message);

// Compact text (no spaces or line breaks); fails on strings that are not UTF-8.
Result<std::string> dump_compact(const Json& value);
Result<std::string> dump_compact(const OrderedJson& value);

// A short description of a value for error texts: `string "a"`, `integer `1``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Json& value);

// "invalid type: {describe(value)}, expected {expected}"
Error invalid_type(const Json& value, std::string_view expected);

// Checks that `value` is an object; `expected` names it in the error
// (for example "struct CachedAccount").
Result<void> expect_object(const Json& value, std::string_view expected);

// The member `key` of `object` (which must be an object), or "missing field `key`".
Result<const Json*> member(const Json& object, std::string_view key);

// Exact-type conversions of one value.
Result<std::string> as_string(const Json& value);
Result<bool> as_bool(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);
Result<std::vector<std::string>> as_string_list(const Json& value);

// Required members of an object, converted as above.
Result<std::string> read_string(const Json& object, std::string_view key);
Result<bool> read_bool(const Json& object, std::string_view key);
Result<std::uint64_t> read_u64(const Json& object, std::string_view key);
Result<std::vector<std::string>> read_string_list(const Json& object, std::string_view key);

// Reads several required members of one object into fields, keeping the first
// error; later reads after an error do nothing.
//
//   FieldReader f(value);
//   f.string("user_code", out.user_code).u64("interval", out.interval);
//   if (auto done = f.finish(); !done) return std::unexpected(done.error());
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  FieldReader& string(std::string_view key, std::string& out) { return with(key, out, as_string); }
  FieldReader& boolean(std::string_view key, bool& out) { return with(key, out, as_bool); }
  FieldReader& u64(std::string_view key, std::uint64_t& out) { return with(key, out, as_u64); }
  FieldReader& string_list(std::string_view key, std::vector<std::string>& out) {
    return with(key, out, as_string_list);
  }
  // `convert`: const Json& -> Result<T>.
  template <class T, class Convert>
  FieldReader& with(std::string_view key, T& out, Convert&& convert) {
    if (error_) return *this;
    auto found = member(object_, key);
    if (!found) {
      error_ = found.error();
      return *this;
    }
    auto value = convert(**found);
    if (!value) {
      error_ = value.error();
    } else {
      out = std::move(*value);
    }
    return *this;
  }

  Result<void> finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  const Json& object_;
  std::optional<Error> error_;
};

}  // namespace varnhold::json
