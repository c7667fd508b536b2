#pragma once
// The web session's cookie on the wire: reading it from a request's Cookie
// headers, and the Set-Cookie values that start and end a session. The
// session table itself (users/sessions) knows nothing of cookies.

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold {

inline constexpr std::string_view session_cookie_name = "varnhold_session";

// The value of cookie `name` in the first Cookie header, or nothing. A header
// with a byte other than a tab or printable ASCII holds no cookie.
// Defined for the plain fields and for a request's (http::Fields).
template <class Allocator>
std::optional<std::string> cookie_value(const boost::beast::http::basic_fields<Allocator>& headers,
                                        std::string_view name);

// How many cookies named `name` the Cookie headers of a request carry, over
// all its Cookie header lines.
template <class Allocator>
std::size_t count_cookies(const boost::beast::http::basic_fields<Allocator>& headers,
                          std::string_view name);

// Set-Cookie values for a new session and for signing out.
std::string session_cookie(std::string_view token);
std::string clearing_session_cookie();

}  // namespace varnhold
