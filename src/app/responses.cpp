#include "app/responses.hpp"

#include <string>
#include <string_view>

#include "core/escape.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace varnhold {

using http::bhttp::status;

namespace {

// Whether json_string would give `s` back between quotes unchanged.
bool needs_no_escape(std::string_view s) {
  for (char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Appends json_string(s), without a text of its own when nothing needs escaping.
void append_json_string(std::string& out, std::string_view s) {
  if (!needs_no_escape(s)) {
    out += escape::json_string(s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

nlohmann::ordered_json user_response(const User& user) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["username"] = user.username;
  body["uuids"] = user.uuids;
  body["admin"] = user.admin;
  return body;
}

http::Response user_json_response(const User& user) {
  // Text that is not UTF-8 is json_response's to refuse (500), as before.
  bool plain = text::is_utf8(user.username);
  for (const std::string& uuid : user.uuids) plain = plain && text::is_utf8(uuid);
  if (!plain) return json_response(user_response(user));
  // The compact layout of nlohmann's dump: no spaces, strings escaped alike.
  constexpr std::string_view opening = "{\"username\":";
  constexpr std::string_view middle = ",\"uuids\":[";
  constexpr std::string_view closing = "],\"admin\":false}";
  // Reserved at once for text that needs no escaping (what names and UUIDs
  // are): one allocation for the body.
  std::size_t size = opening.size() + user.username.size() + 2 + middle.size() + closing.size();
  for (const std::string& uuid : user.uuids) size += uuid.size() + 3;
  std::string body;
  body.reserve(size);
  body += opening;
  append_json_string(body, user.username);
  body += middle;
  for (std::size_t i = 0; i < user.uuids.size(); ++i) {
    if (i != 0) body += ',';
    append_json_string(body, user.uuids[i]);
  }
  body += "],\"admin\":";
  body += user.admin ? "true" : "false";
  body += '}';
  http::Response response{status::ok, 11};
  response.set(http::bhttp::field::content_type, "application/json");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

http::Response json_response(const nlohmann::ordered_json& value) {
  auto text = json::dump_compact(value);
  if (!text) return http::make_response(status::internal_server_error);
  http::Response response{status::ok, 11};
  response.set(http::bhttp::field::content_type, "application/json");
  response.body() = std::move(*text);
  response.prepare_payload();
  return response;
}

}  // namespace varnhold
