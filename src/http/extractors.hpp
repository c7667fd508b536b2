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
// Payload records declare their members in a `fields` function that reads them
// with json::FieldReader (core/json); members they do not declare are ignored,
// also when repeated, and a declared member given twice is a shape error:
//
//   struct UpsertUserPayload {
//     std::string username;
//     std::optional<std::string> api_key;   // absent or null: none
//     std::vector<std::string> uuids;       // absent: empty
//     bool admin = false;                   // absent: false
//     void fields(json::FieldReader& f) {
//       f.required("username", username);
//       f.optional("api_key", api_key);
//       f.optional("uuids", uuids);
//       f.optional("admin", admin);
//     }
//   };
//   auto payload = json_payload<UpsertUserPayload>(request);
//   if (!payload) co_return std::move(payload.error());

#include <expected>
#include <string_view>

#include "core/json.hpp"
#include "http/message.hpp"

namespace varnhold::http {

// Whether a Content-Type value is application/json or application/<x>+json
// (case-insensitive, parameters allowed).
bool is_json_content_type(std::string_view content_type);

// The rejection of a payload of the wrong shape (422).
Response json_shape_rejection(std::string_view detail);

// The body parsed as JSON (any value, with the keys its objects repeat), or
// the rejection.
std::expected<json::Document, Response> json_body(const Request& request);

// A parsed JSON value as the record `T`, or the 422 rejection
// ("invalid type: sequence, expected an object" for a value that is no object).
template <class T>
std::expected<T, Response> payload_from(json::Node value) {
  if (auto object = json::expect_object(value, "an object"); !object) {
    return std::unexpected(json_shape_rejection(object.error().message));
  }
  T payload{};
  json::FieldReader fields(value);
  payload.fields(fields);
  if (auto done = fields.finish(); !done) {
    return std::unexpected(json_shape_rejection(done.error().message));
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
  return payload_from<T>(body->root());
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
