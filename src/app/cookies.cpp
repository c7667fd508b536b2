/*
 * Picks named cookies out of Cookie header values and formats the Set-Cookie values that start and
 * end a web session. Both readers use the same splitter and differ at a match: cookie_value stops
 * at the first, count_cookies goes on through the header lines. The templates are defined here and
 * not in the header, so they link only for the field types instantiated below.
 */
#include "app/cookies.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/message.hpp"
#include "users/sessions.hpp"

namespace varnhold {

namespace bhttp = boost::beast::http;

namespace {

// Calls `found` with the value of each cookie named `name` in one Cookie
// header value ("a=1; b=2"), in order, until it returns false. Pieces are
// taken without surrounding HTTP whitespace.
template <class Found>
void find_cookies(std::string_view list, std::string_view name, Found found) {
  while (true) {
    const auto semi = list.find(';');
    const std::string_view piece = text::trim_ows(list.substr(0, semi));
    // The '=' must follow the name directly, so a longer name does not match: looking for "a" in
    // "ab=1; a=2" skips the first piece and passes on "2".
    if (piece.starts_with(name) && piece.substr(name.size()).starts_with('=')) {
      if (!found(piece.substr(name.size() + 1))) return;
    }
    if (semi == std::string_view::npos) return;
    list.remove_prefix(semi + 1);
  }
}

}  // namespace

template <class Allocator>
std::optional<std::string> cookie_value(const bhttp::basic_fields<Allocator>& headers,
                                        std::string_view name) {
  auto it = headers.find(bhttp::field::cookie);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value = it->value();
  if (!text::is_visible_ascii(value)) return std::nullopt;
  std::optional<std::string> first;
  find_cookies(value, name, [&first](std::string_view found) {
    // Copies the text, since `found` is only a view into the headers.
    first.emplace(found);
    return false;
  });
  return first;
}

template <class Allocator>
std::size_t count_cookies(const bhttp::basic_fields<Allocator>& headers, std::string_view name) {
  std::size_t count = 0;
  auto [first, last] = headers.equal_range(bhttp::field::cookie);
  // Unlike cookie_value this does not check the bytes, so a cookie in a header refused there still
  // counts here.
  for (auto it = first; it != last; ++it) {
    find_cookies(it->value(), name, [&count](std::string_view) {
      ++count;
      return true;
    });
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

// A browser replaces a cookie only when name and path agree, so Path must stay the same as in
// session_cookie.
std::string clearing_session_cookie() {
  return fmt::format("{}=; Max-Age=0; Path=/api; HttpOnly; Secure; SameSite=Strict",
                     session_cookie_name);
}

}  // namespace varnhold
