/*
 * Keeps login sessions in a hash map guarded by one mutex. Expired entries are purged only on an
 * insert; `find` returns them as they are, so its caller must compare `expires_at` with `now()`
 * and call `remove`.
 */
#include "users/sessions.hpp"

#include <algorithm>
#include <iterator>

namespace varnhold {

SessionTable::SessionTable(Now clock) : clock_(std::move(clock)) {}

void SessionTable::purge_and_insert(const std::string& token, const std::string& username) {
  auto current = now();
  std::lock_guard lock(mutex_);
  std::erase_if(table_,
                [current](const auto& entry) { return entry.second.expires_at <= current; });
  // Every session lives equally long: the oldest is the one that expires first.
  auto erase_oldest = [this](auto&& counts) {
    // end() means no candidate yet; testing it first keeps it from being dereferenced. If nothing
    // qualifies, nothing is erased.
    auto oldest = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (counts(it->second) &&
          (oldest == table_.end() || it->second.expires_at < oldest->second.expires_at)) {
        oldest = it;
      }
    }
    if (oldest != table_.end()) table_.erase(oldest);
  };
  const auto mine = [&username](const Session& session) { return session.username == username; };
  // Counted after the purge, so expired sessions cost no live one its place: with 16 live sessions
  // one goes, and the insert brings the user back to 16.
  if (static_cast<std::size_t>(std::count_if(table_.begin(), table_.end(), [&](const auto& e) {
        return mine(e.second);
      })) >= max_sessions_per_user) {
    erase_oldest(mine);
  }
  // The size is read again after the per-user step: a full table of 4096 that just lost one entry
  // holds 4095 and loses no second one.
  if (table_.size() >= max_sessions) erase_oldest([](const Session&) { return true; });
  table_[token] = Session{username, current + session_lifetime};
}

std::optional<Session> SessionTable::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(token);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void SessionTable::remove(const std::string& token) {
  std::lock_guard lock(mutex_);
  table_.erase(token);
}

void SessionTable::revoke_sessions(const std::string& username) {
  std::lock_guard lock(mutex_);
  std::erase_if(table_,
                [&username](const auto& entry) { return entry.second.username == username; });
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

}  // namespace varnhold
