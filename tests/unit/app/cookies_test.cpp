/*
 * Checks how the session cookie is read from request headers and written into responses. Two
 * tables build Cookie header lines and pass them to cookie_value, which yields a value or nothing,
 * and to count_cookies, which yields a number. The two differ on purpose in reach: the lookup
 * stops at the first header line, while the count goes through later lines as well. The last test
 * pins the exact text that sets and clears the cookie.
 */
#include "app/cookies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold {
namespace {

TEST(CookieValue, Table) {
  struct Case {
    std::vector<std::string> cookie_headers;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"varnhold_session=abc"}, "abc"},
      {{"a=1; varnhold_session=tok; b=2"}, "tok"},
      {{"  varnhold_session=tok  ;x=y"}, "tok"},
      {{"varnhold_session="}, ""},
      {{"varnhold_session"}, std::nullopt},
      {{"varnhold_sessionx=1; varnhold_session=2"}, "2"},
      {{"varnhold_sessionx=1"}, std::nullopt},
      {{"Varnhold_session=1"}, std::nullopt},
      {{"varnhold_session=\"quoted%20\""}, "\"quoted%20\""},
      {{"varnhold_session=first; varnhold_session=second"}, "first"},
      // Only the first Cookie header counts.
      {{"other=1", "varnhold_session=late"}, std::nullopt},
      // A byte outside tab and printable ASCII voids the whole header.
      {{"varnhold_session=tok; x=\xc3\xa9"}, std::nullopt},
      {{"varnhold_session=tok;\tx=1"}, "tok"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    // insert adds a further Cookie line where set would replace the earlier one, so a case with
    // two strings really gives two header lines.
    for (const auto& value : c.cookie_headers)
      headers.insert(boost::beast::http::field::cookie, value);
    EXPECT_EQ(cookie_value(headers, session_cookie_name), c.expected)
        << (c.cookie_headers.empty() ? "(none)" : c.cookie_headers[0]);
  }
}

TEST(CookieCount, CountsEveryLineAndIgnoresLookalikes) {
  struct Case {
    std::vector<std::string> cookie_headers;
    std::size_t expected;
  };
  // A name without `=` counts as no cookie, but an empty value does count, as in the last row,
  // where `a` and the empty value make 2.
  const Case cases[] = {
      {{}, 0},
      {{"varnhold_session=a"}, 1},
      {{"varnhold_session=a; varnhold_session=b"}, 2},
      {{"x=1", " \tvarnhold_session=late"}, 1},  // later lines count too
      {{"varnhold_sessionx=1; varnhold_session"}, 0},
      {{"varnhold_session=a", "varnhold_session="}, 2},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    for (const auto& value : c.cookie_headers)
      headers.insert(boost::beast::http::field::cookie, value);
    EXPECT_EQ(count_cookies(headers, session_cookie_name), c.expected)
        << (c.cookie_headers.empty() ? "(none)" : c.cookie_headers[0]);
  }
}

TEST(SessionCookies, ExactTexts) {
  EXPECT_EQ(session_cookie("tok"),
            "varnhold_session=tok; Max-Age=86400; Path=/api; HttpOnly; Secure; SameSite=Strict");
  // Path and the other attributes match those of the setting cookie: a browser replaces a cookie
  // only when name, domain and path agree, and Max-Age=0 then expires it at once.
  EXPECT_EQ(clearing_session_cookie(),
            "varnhold_session=; Max-Age=0; Path=/api; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace varnhold
