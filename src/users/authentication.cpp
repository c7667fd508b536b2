/*
 * Decides which user a request speaks for and whether that user may act on an account. A usable
 * header leads to a lookup by key; otherwise the session token leads to a user name, which is
 * resolved in the users store. Because a session holds only the name, admin rights and account
 * lists come from the user record found at each request.
 */
#include "users/authentication.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "users/api_keys.hpp"

namespace varnhold {

namespace {
constexpr std::string_view bearer_prefix = "Bearer ";
}  // namespace

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  if (!authorization.starts_with(bearer_prefix)) return std::nullopt;
  std::string_view token = authorization.substr(bearer_prefix.size());
  // Refused before any hashing: oversized input never reaches SHA-256.
  if (token.size() < api_key_min_bytes || token.size() > api_key_max_bytes) return std::nullopt;
  return token;
}

UserHandle authenticate(const UsersStore& users, SessionTable& sessions,
                        std::optional<std::string_view> authorization,
                        std::optional<std::string_view> session_token) {
  if (authorization && text::is_visible_ascii(*authorization)) {
    auto token = bearer_token(*authorization);
    if (!token) return nullptr;
    return users.user_by_api_key(*token);
  }

  if (!session_token) return nullptr;
  const std::string token(*session_token);
  auto session = sessions.find(token);  // copied out; the table is unlocked again
  if (!session) return nullptr;
  // A session whose expiry equals the current time is already over, the same boundary that
  // purge_and_insert uses.
  if (sessions.now() >= session->expires_at) {
    sessions.remove(token);
    return nullptr;
  }
  return users.user_by_name(session->username);
}

bool may_use_account(const User& user, std::string_view uuid) {
  if (user.admin) return true;
  auto canonical = normalize_uuid(uuid);
  if (!canonical) return false;
  // Only the argument is normalised here, so the match relies on `user.uuids` already being
  // canonical, as normalize_user_uuids leaves them.
  return std::find(user.uuids.begin(), user.uuids.end(), *canonical) != user.uuids.end();
}

}  // namespace varnhold
