#include "http/extractors.hpp"

#include <algorithm>
#include <cctype>

#include "core/json.hpp"
#include "core/text.hpp"

namespace varnhold::http {

namespace {

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return json::invalid_type(value, expected).message;
}

std::string body_detail(const Request& request) {
  return request.body_error_detail.empty() ? std::string("body could not be read")
                                           : request.body_error_detail;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string_view essence = text::trim_ows(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = text::ascii_lower(essence.substr(0, slash));
  const std::string subtype = text::ascii_lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype) || type != "application") return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response json_shape_rejection(std::string_view detail) {
  std::string body = "Failed to deserialize the JSON body into the target type: ";
  body += detail;
  return text_response(bhttp::status::unprocessable_entity, std::move(body));
}

std::expected<nlohmann::json, Response> json_body(const Request& request) {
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
  if (content_type == request.message.end() || !is_json_content_type(content_type->value())) {
    return std::unexpected(text_response(bhttp::status::unsupported_media_type,
                                         "Expected request with `Content-Type: application/json`"));
  }

  auto value = json::parse_strict_detailed(request.message.body());
  if (value) return std::move(*value);
  json::ParseFailure& failure = value.error();
  if (failure.kind == json::ParseFailure::Kind::duplicate_key) {
    return std::unexpected(json_shape_rejection(failure.message));
  }
  std::string detail = std::move(failure.message);
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (detail.starts_with('[')) {
    const std::size_t end = detail.find("] ");
    if (end != std::string::npos) detail.erase(0, end + 2);
  }
  return std::unexpected(text_response(bhttp::status::bad_request,
                                       "Failed to parse the request body as JSON: " + detail));
}

std::optional<std::string> read_json_value(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_json_value(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_json_value(const nlohmann::json& value, std::uint64_t& out) {
  // get<uint64_t>() would also take 3600.0 and -1; only a true unsigned integer fits.
  if (!value.is_number_unsigned()) return invalid_type(value, "u64");
  out = value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> read_json_value(const nlohmann::json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return std::nullopt;
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
  }
  return invalid_type(value, "i64");
}

std::optional<std::string> read_json_value(const nlohmann::json& value,
                                           std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    std::string text;
    if (auto error = read_json_value(item, text)) return error;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return std::nullopt;
}

std::optional<std::string> read_json_value(const nlohmann::json& value, nlohmann::json& out) {
  out = value;
  return std::nullopt;
}

const nlohmann::json* JsonFields::member(std::string_view name) const {
  auto it = object_.find(name);
  return it == object_.end() ? nullptr : &*it;
}

std::optional<std::string> expect_object(const nlohmann::json& value) {
  if (value.is_object()) return std::nullopt;
  return invalid_type(value, "an object");
}

Response missing_extension(std::string_view type_name) {
  std::string body = "Missing request extension: Extension of type `";
  body += type_name;
  body += "` was not found";
  return text_response(bhttp::status::internal_server_error, std::move(body));
}

}  // namespace varnhold::http
