/*
 * Turns a buffered request body into a JSON document or into a ready plain-text refusal. The
 * checks run in a fixed order and the first failure picks the status: 413 or 400 for a body that
 * was not read, 415 for the content type, 400 for a syntax error. The two other builders cover
 * what comes after parsing or outside it: 422 for JSON of the wrong shape and 500 for a missing
 * extension.
 */
#include "http/extractors.hpp"

#include <algorithm>
#include <cctype>

#include "core/json.hpp"
#include "core/media_type.hpp"
#include "core/text.hpp"

namespace varnhold::http {

namespace {

std::string body_detail(const Request& request) {
  return request.body_error_detail.empty() ? std::string("body could not be read")
                                           : request.body_error_detail;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string media_type = media_type_of(content_type);
  constexpr std::string_view application = "application/";
  if (!media_type.starts_with(application)) return false;
  const std::string_view subtype = std::string_view(media_type).substr(application.size());
  // The size test asks for something before the suffix: "problem+json" passes, while a bare
  // "+json", exactly five characters long, does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response json_shape_rejection(std::string_view detail) {
  std::string body = "Failed to deserialize the JSON body into the target type: ";
  body += detail;
  return text_response(bhttp::status::unprocessable_entity, std::move(body));
}

std::expected<json::Document, Response> json_body(const Request& request) {
  // Body errors are looked at before the content type, so an oversized body answers 413 even when
  // its type is wrong as well.
  if (request.body_error == BodyError::too_large) {
    return std::unexpected(
        text_response(bhttp::status::payload_too_large,
                      "Failed to buffer the request body: " + body_detail(request)));
  }
  if (request.body_error == BodyError::unreadable) {
    return std::unexpected(text_response(
        bhttp::status::bad_request, "Failed to buffer the request body: " + body_detail(request)));
  }
  auto content_type = request.message.find(bhttp::field::content_type);
  // A request without the header gets the same 415 as one with another type.
  if (content_type == request.message.end() || !is_json_content_type(content_type->value())) {
    return std::unexpected(text_response(bhttp::status::unsupported_media_type,
                                         "Expected request with `Content-Type: application/json`"));
  }

  auto document = json::parse_document_detailed(request.message.body());
  if (document) return std::move(*document);
  json::ParseFailure& failure = document.error();
  std::string detail = std::move(failure.message);
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (detail.starts_with('[')) {
    const std::size_t end = detail.find("] ");
    // The added 2 covers the bracket and the space, so "[json.exception.parse_error.101] parse
    // error" becomes "parse error". A message without that closing pair is kept whole.
    if (end != std::string::npos) detail.erase(0, end + 2);
  }
  return std::unexpected(text_response(bhttp::status::bad_request,
                                       "Failed to parse the request body as JSON: " + detail));
}

Response missing_extension(std::string_view type_name) {
  std::string body = "Missing request extension: Extension of type `";
  body += type_name;
  body += "` was not found";
  return text_response(bhttp::status::internal_server_error, std::move(body));
}

}  // namespace varnhold::http
