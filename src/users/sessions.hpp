#pragma once
// Web login sessions: an in-memory table from session token to user name and
// expiry on the monotonic clock. A restart ends every session.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnhold {

inline constexpr std::chrono::seconds session_lifetime{86400};
inline constexpr std::size_t session_token_length = 48;
// The table never grows past these: a user's oldest session makes room for a
// new one, and so does the oldest of all when the table is full.
inline constexpr std::size_t max_sessions_per_user = 16;
inline constexpr std::size_t max_sessions = 4096;

struct Session {
  std::string username;
  std::chrono::steady_clock::time_point expires_at;
};

class SessionTable {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // The clock is injectable so tests can move time without sleeping.
  explicit SessionTable(Now clock = [] { return std::chrono::steady_clock::now(); });

  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Purges every expired entry, then inserts `token` for `username` with the
  // fixed lifetime from now, first ending the user's oldest session when the
  // user has `max_sessions_per_user`, and the oldest of all when the table
  // holds `max_sessions`.
  void purge_and_insert(const std::string& token, const std::string& username);
  std::optional<Session> find(const std::string& token) const;
  void remove(const std::string& token);
  // Removes every session of `username`.
  void revoke_sessions(const std::string& username);
  std::size_t size() const;

 private:
  Now clock_;
  mutable std::mutex mutex_;  // held only for single table operations, never across I/O
  std::unordered_map<std::string, Session> table_;
};

}  // namespace varnhold
