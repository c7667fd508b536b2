#pragma once
// Readers of the request body and of extension data. Each returns the value or
// the rejection response with the framework's fixed status and text prefix:
//
//   413 "Failed to buffer the request body: "   body over the 2 MiB limit
//   400 "Failed to buffer the request body: "   body could not be read
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: "   not well-formed JSON
//   422 "Failed to deserialize the JSON body into the target type: "   wrong shape
//   500 "Missing request extension: "   extension data a handler needs is absent
//
// Payload records declare their members in a `fields` function; members they
// do not declare are ignored:
//
//   struct UpsertUserPayload {
//     std::string username;
//     std::optional<std::string> api_key;   // absent or null: none
//     std::vector<std::string> uuids;       // absent: empty
//     bool admin = false;                   // absent: false
//     void fields(JsonFields& f) {
//       f.required("username", username);
//       f.optional("api_key", api_key);
//       f.optional("uuids", uuids);
//       f.optional("admin", admin);
//     }
//   };
//   auto payload = json_payload<UpsertUserPayload>(request);
//   if (!payload) co_return std::move(payload.error());

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace varnhold::http {

// Whether a Content-Type value is application/json or application/<x>+json
// (case-insensitive, parameters allowed).
bool is_json_content_type(std::string_view content_type);

// The rejection of a payload of the wrong shape (422).
Response json_shape_rejection(std::string_view detail);

// The body parsed as JSON (any value), or the rejection. Objects with a
// repeated member name are refused as a shape error.
std::expected<nlohmann::json, Response> json_body(const Request& request);

// Type checks of single JSON values: none when `value` fits `out` (and `out`
// is set), otherwise the detail text ("invalid type: integer `1`, expected a string").
std::optional<std::string> read_json_value(const nlohmann::json& value, std::string& out);
std::optional<std::string> read_json_value(const nlohmann::json& value, bool& out);
std::optional<std::string> read_json_value(const nlohmann::json& value, std::uint64_t& out);
std::optional<std::string> read_json_value(const nlohmann::json& value, std::int64_t& out);
std::optional<std::string> read_json_value(const nlohmann::json& value,
                                           std::vector<std::string>& out);
std::optional<std::string> read_json_value(const nlohmann::json& value, nlohmann::json& out);

// The visitor that a payload record's `fields` function fills itself from.
// Type errors are reported before missing members; the first of each is kept.
class JsonFields {
 public:
  explicit JsonFields(const nlohmann::json& object) : object_(object) {}

  // A member that must be present (null is a type error unless T is json).
  template <class T>
  void required(std::string_view name, T& out) {
    const nlohmann::json* value = member(name);
    if (value == nullptr) {
      if (missing_.empty()) missing_ = "missing field `" + std::string(name) + "`";
      return;
    }
    note(read_json_value(*value, out));
  }

  // A member that may be absent; `out` keeps its default then.
  template <class T>
  void optional(std::string_view name, T& out) {
    const nlohmann::json* value = member(name);
    if (value != nullptr) note(read_json_value(*value, out));
  }

  // A member that may be absent or null, both meaning none.
  template <class T>
  void optional(std::string_view name, std::optional<T>& out) {
    const nlohmann::json* value = member(name);
    if (value == nullptr || value->is_null()) {
      out.reset();
      return;
    }
    T inner{};
    auto error = read_json_value(*value, inner);
    if (!error) out = std::move(inner);
    note(std::move(error));
  }

  bool ok() const { return type_error_.empty() && missing_.empty(); }
  const std::string& error() const { return type_error_.empty() ? missing_ : type_error_; }

 private:
  const nlohmann::json* member(std::string_view name) const;
  void note(std::optional<std::string> error) {
    if (error && type_error_.empty()) type_error_ = std::move(*error);
  }

  const nlohmann::json& object_;
  std::string type_error_;
  std::string missing_;
};

// "invalid type: <what value is>, expected an object" unless `value` is an object.
std::optional<std::string> expect_object(const nlohmann::json& value);

// A parsed JSON value as the record `T`, or the 422 rejection.
template <class T>
std::expected<T, Response> payload_from(const nlohmann::json& value) {
  if (auto error = expect_object(value)) {
    return std::unexpected(json_shape_rejection(*error));
  }
  T payload{};
  JsonFields fields(value);
  payload.fields(fields);
  if (!fields.ok()) {
    return std::unexpected(json_shape_rejection(fields.error()));
  }
  return payload;
}

// The request's JSON body as the record `T`, or the first rejection.
template <class T>
std::expected<T, Response> json_payload(const Request& request) {
  auto body = json_body(request);
  if (!body) {
    return std::unexpected(std::move(body.error()));
  }
  return payload_from<T>(*body);
}

// 500 "Missing request extension: Extension of type `<type_name>` was not found".
Response missing_extension(std::string_view type_name);

// The extension data of type T attached to the request (by a layer), or the
// 500 rejection naming `type_name`.
template <class T>
std::expected<const T*, Response> require_extension(const Request& request,
                                                    std::string_view type_name) {
  const T* value = request.extensions.get<T>();
  if (value == nullptr) {
    return std::unexpected(missing_extension(type_name));
  }
  return value;
}

}  // namespace varnhold::http
