#include "app/cookies.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/message.hpp"
#include "users/sessions.hpp"

namespace varnhold {

namespace bhttp = boost::beast::http;

template <class Allocator>
std::optional<std::string> cookie_value(const bhttp::basic_fields<Allocator>& headers,
                                        std::string_view name) {
  auto it = headers.find(bhttp::field::cookie);
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->value();
  if (!text::is_visible_ascii(value)) return std::nullopt;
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

template <class Allocator>
std::size_t count_cookies(const bhttp::basic_fields<Allocator>& headers, std::string_view name) {
  std::size_t count = 0;
  auto [first, last] = headers.equal_range(bhttp::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      auto semi = value.find(';');
      std::string_view piece = text::trim_start(value.substr(0, semi), text::http_whitespace);
      if (piece.starts_with(name) && piece.substr(name.size()).starts_with('=')) ++count;
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
    }
  }
  return count;
}

template std::optional<std::string> cookie_value(const bhttp::fields&, std::string_view);
template std::optional<std::string> cookie_value(const http::Fields&, std::string_view);
template std::size_t count_cookies(const bhttp::fields&, std::string_view);
template std::size_t count_cookies(const http::Fields&, std::string_view);

std::string session_cookie(std::string_view token) {
  return fmt::format("{}={}; Max-Age={}; Path=/api; HttpOnly; Secure; SameSite=Strict",
                     session_cookie_name, token, session_lifetime.count());
}

std::string clearing_session_cookie() {
  return fmt::format("{}=; Max-Age=0; Path=/api; HttpOnly; Secure; SameSite=Strict",
                     session_cookie_name);
}

}  // namespace varnhold
