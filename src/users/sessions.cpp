#include "users/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/text.hpp"

namespace varnhold {

SessionTable::SessionTable(Clock clock) : clock_(std::move(clock)) {}

void SessionTable::purge_and_insert(const std::string& token, const std::string& username) {
  auto current = now();
  std::lock_guard lock(mutex_);
  std::erase_if(table_,
                [current](const auto& entry) { return entry.second.expires_at <= current; });
  // Every session lives equally long: the oldest is the one that expires first.
  auto erase_oldest = [this](auto&& counts) {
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
  if (static_cast<std::size_t>(std::count_if(table_.begin(), table_.end(), [&](const auto& e) {
        return mine(e.second);
      })) >= max_sessions_per_user) {
    erase_oldest(mine);
  }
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

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string> cookie_value(const boost::beast::http::fields& headers,
                                        std::string_view name) {
  auto it = headers.find(boost::beast::http::field::cookie);
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->value();
  if (!is_visible_header_value(value)) return std::nullopt;
  while (true) {
    auto semi = value.find(';');
    std::string_view piece = text::trim(value.substr(0, semi), text::ascii_whitespace);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

std::string session_cookie(std::string_view token) {
  return fmt::format("{}={}; Max-Age={}; Path=/api; HttpOnly; Secure; SameSite=Strict",
                     session_cookie_name, token, session_lifetime.count());
}

std::string clearing_session_cookie() {
  return fmt::format("{}=; Max-Age=0; Path=/api; HttpOnly; Secure; SameSite=Strict",
                     session_cookie_name);
}

}  // namespace varnhold
