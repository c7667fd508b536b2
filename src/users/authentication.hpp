#pragma once
// Who a request speaks for: the authentication decision (header and cookie
// values in, a User or nothing out) and the account access rule. The HTTP
// layer that reads the headers and attaches the User lives in app/.

#include <optional>
#include <string_view>

#include "users/sessions.hpp"
#include "users/user.hpp"
#include "users/users_store.hpp"

namespace varnhold {

// The token of an `Authorization` value of the form "Bearer <token>" (scheme
// case-sensitive, one space, token of 32 to 256 bytes, not trimmed), or none.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The caller's user, or null (answered 401 by the layer).
//
// `authorization` is the first Authorization header's value, none when the
// request has none; a value with a byte other than tab or 0x20..0x7E counts as
// absent. When present it alone decides and the cookie is not consulted.
// Otherwise `session_token` (the session cookie's value) decides: an unknown
// token gives none; an expired one is removed from the table and gives none;
// a session whose user no longer exists gives none and stays in the table.
// The users store and the session table are consulted one after the other,
// never with both held.
UserHandle authenticate(const UsersStore& users, SessionTable& sessions,
                        std::optional<std::string_view> authorization,
                        std::optional<std::string_view> session_token);

// Whether `user` may use the account `uuid`: administrators may use any;
// others only the accounts in their `uuids`. The UUID is normalised first, so
// any accepted form works; a text that is no UUID names no account.
bool may_use_account(const User& user, std::string_view uuid);

}  // namespace varnhold
