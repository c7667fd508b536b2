#include "app/responses.hpp"

#include <string>

#include "core/escape.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace varnhold {

using http::bhttp::status;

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
  std::string body = "{\"username\":";
  body += escape::json_string(user.username);
  body += ",\"uuids\":[";
  for (std::size_t i = 0; i < user.uuids.size(); ++i) {
    if (i != 0) body += ',';
    body += escape::json_string(user.uuids[i]);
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
