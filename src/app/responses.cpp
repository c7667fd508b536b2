#include "app/responses.hpp"

#include "core/json.hpp"

namespace varnhold {

using http::bhttp::status;

nlohmann::ordered_json user_response(const User& user) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["username"] = user.username;
  body["uuids"] = user.uuids;
  body["admin"] = user.admin;
  return body;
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
