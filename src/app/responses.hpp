#pragma once
// The JSON answers that several handlers share.

#include <nlohmann/json_fwd.hpp>

#include "http/message.hpp"
#include "users/user.hpp"

namespace varnhold {

// The public view of a user: `username`, `uuids`, `admin`, in that order.
nlohmann::ordered_json user_response(const User& user);

// 200 with `value` as compact JSON ("application/json"); 500 if it cannot be written.
http::Response json_response(const nlohmann::ordered_json& value);

// json_response(user_response(user)), the same bytes, written straight into
// the body: the answer of every authenticated GET /api/session, where building
// the document first cost a dozen allocations per request.
http::Response user_json_response(const User& user);

}  // namespace varnhold
