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

}  // namespace varnhold
