#pragma once
// Strict JSON reading shared by every module that reads JSON from outside or
// from state files, and compact writing.
//
// One reader for every record, request body and state file:
//
//   auto doc = json::parse_document(text);            // syntax and depth only
//   if (!doc) return std::unexpected(doc.error());
//   json::FieldReader f(doc->root());
//   f.required("user_code", out.user_code).optional("interval", out.interval);
//   if (auto done = f.finish(); !done) return std::unexpected(done.error());
//
// The parse notes, for each object, the keys that occur in it more than once
// (the last value counts). The members a record reads are its list of listed
// keys: a listed key that occurs twice is an error ("duplicate field `k`"); a
// repeated key the record does not read, also inside generic values it keeps,
// is ignored. A member that a reader requires must be present and of the
// exact JSON type; a u64 is a non-negative integer literal (no fraction, no
// exponent). Error texts name the key or describe the offending value, e.g.
// "missing field `x`", "duplicate field `x`", "invalid type: string \"a\",
// expected u64".
//
// Generic values use `nlohmann::json` (objects keep their keys sorted); records
// with a fixed key order build `nlohmann::ordered_json` by hand.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace varnhold::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by every reader, so
// that a body of 2 MiB of "[" costs no more than its own bytes.
inline constexpr int max_nesting = 64;

// Why a parse failed, for readers that answer each kind their own way.
struct ParseFailure {
  enum class Kind { syntax, too_deep };
  Kind kind;
  // syntax: the library's message as it is, tag and input echo included;
  // too_deep: "nesting deeper than 64 levels".
  std::string message;
};

class Document;

// A set of keys, searchable by string_view.
using KeySet = std::set<std::string, std::less<>>;

// A value inside a `Document`, which knows the keys each of its objects
// repeats. Readers take nodes, never bare values, so no reader can skip the
// check of repeated keys. A node refers into its document and must not
// outlive it.
class Node {
 public:
  const Json& value() const { return *value_; }
  operator const Json&() const { return *value_; }
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_; }

  // Whether `key` occurs more than once in this object (false for any other value).
  bool repeats(std::string_view key) const;
  // `inner`, a member or element of this value, as a node of the same document.
  Node child(const Json& inner) const { return Node(inner, *document_); }

 private:
  friend class Document;
  Node(const Json& value, const Document& document) : value_(&value), document_(&document) {}

  const Json* value_;
  const Document* document_;
};

// A parsed JSON text: its value, and for each object the keys that occur in it
// more than once. Move-only: the repeats are known by the address of each
// object's member table, which stays put while the value lives unchanged.
class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Json& value() const { return value_; }
  Node root() const { return Node(value_, *this); }
  // Whether any object of the text repeats a key.
  bool repeats_any_key() const { return !repeated_.empty(); }

 private:
  friend class Node;
  friend std::expected<Document, ParseFailure> parse_document_detailed(std::string_view);
  Document() = default;

  Json value_;
  std::unordered_map<const Json::object_t*, KeySet> repeated_;
};

// Parses a whole JSON text, noting repeated keys; nesting deeper than
// `max_nesting` is refused before the nested values are built.
std::expected<Document, ParseFailure> parse_document_detailed(std::string_view text);

// parse_document_detailed whose errors never repeat the text they read (state
// files and answers may hold tokens): the library's message with its position
// and kind, without the input echo.
Result<Document> parse_document(std::string_view text);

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

// Exact-type reads of one value into `out`, which is set only on success.
// u64: an unsigned integer literal ("invalid value: integer `-1`, expected
// u64" for a negative one); i64: any integer literal that fits; Json: any
// value, copied.
Result<void> read_value(const Json& value, std::string& out);
Result<void> read_value(const Json& value, bool& out);
Result<void> read_value(const Json& value, std::uint64_t& out);
Result<void> read_value(const Json& value, std::int64_t& out);
Result<void> read_value(const Json& value, std::vector<std::string>& out);
Result<void> read_value(const Json& value, Json& out);

// A record type that reads itself from a node.
template <class T>
concept Record = requires(Node node) {
  { T::from_json(node) } -> std::same_as<Result<T>>;
};

// Reads the members of one object into fields. The keys it is asked for are
// the record's listed keys. `finish` reports, in this order, the first listed
// key that the object repeats, the first member of the wrong type (or that its
// own reader refused), the first required member that is missing.
//
//   FieldReader f(node);
//   f.required("username", out.username).optional("admin", out.admin);
//   if (auto done = f.finish(); !done) return std::unexpected(done.error());
class FieldReader {
 public:
  // `object` should be an object; any other value reads as one without members.
  explicit FieldReader(Node object) : object_(object) {}

  // A member that must be present (null is a type error unless T is Json).
  template <class T>
  FieldReader& required(std::string_view key, T& out) {
    return required(key, out, [](Node value, T& into) { return read_into(value, into); });
  }
  // The same, read by `read`: (Node, T&) -> Result<void>, or Node -> Result<T>.
  template <class T, class Read>
  FieldReader& required(std::string_view key, T& out, Read&& read) {
    const Json* value = listed(key);
    if (value == nullptr) {
      if (!missing_) missing_ = Error{"missing field `" + std::string(key) + "`"};
      return *this;
    }
    note(apply(read, object_.child(*value), out));
    return *this;
  }

  // A member that may be absent; `out` keeps its value then.
  template <class T>
  FieldReader& optional(std::string_view key, T& out) {
    if (const Json* value = listed(key)) note(read_into(object_.child(*value), out));
    return *this;
  }
  // A member that may be absent or null, both meaning none.
  template <class T>
  FieldReader& optional(std::string_view key, std::optional<T>& out) {
    const Json* value = listed(key);
    if (value == nullptr || value->is_null()) {
      out.reset();
      return *this;
    }
    T inner{};
    auto read = read_into(object_.child(*value), inner);
    if (read) out = std::move(inner);
    note(std::move(read));
    return *this;
  }

  // The first listed key that the object repeats, if any.
  const std::optional<std::string>& repeated() const { return repeated_; }

  Result<void> finish() const;

 private:
  template <class T>
  static Result<void> read_into(Node value, T& out) {
    if constexpr (Record<T>) {
      auto record = T::from_json(value);
      if (!record) return std::unexpected(std::move(record.error()));
      out = std::move(*record);
      return {};
    } else {
      return read_value(value.value(), out);
    }
  }
  template <class Read, class T>
  static Result<void> apply(Read& read, Node value, T& out) {
    if constexpr (std::is_invocable_r_v<Result<void>, Read&, Node, T&>) {
      return read(value, out);
    } else {
      auto got = read(value);
      if (!got) return std::unexpected(std::move(got.error()));
      out = std::move(*got);
      return {};
    }
  }

  // Notes `key` as listed and returns its value, or nullptr when absent.
  const Json* listed(std::string_view key);
  void note(Result<void> read) {
    if (!read && !invalid_) invalid_ = std::move(read.error());
  }

  Node object_;
  std::optional<std::string> repeated_;
  std::optional<Error> invalid_;
  std::optional<Error> missing_;
};

}  // namespace varnhold::json
