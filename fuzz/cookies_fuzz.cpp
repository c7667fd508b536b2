// libFuzzer target: the Cookie header readers, cookie_value and count_cookies
// (app/cookies).
//
// Input lines: the cookie name to look for, then one Cookie header line each.
// Checked: a value found is in the first Cookie line, right after "name=",
// holds no ';' and no surrounding blanks, and only comes from a line of
// visible characters; count_cookies counts that cookie at least once and
// agrees with a count over all lines done here; a session cookie written by
// session_cookie reads back its token.

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/cookies.hpp"
#include "core/text.hpp"
#include "fuzz_common.hpp"

namespace {
namespace bhttp = boost::beast::http;
using varnhold_fuzz::field;

[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  varnhold_fuzz::die("cookies_fuzz", what, detail);
}

bool visible(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::size_t expected_count(const bhttp::fields& headers, std::string_view name) {
  std::size_t count = 0;
  const std::string wanted = std::string(name) + "=";
  for (const auto& header : headers) {
    if (header.name() != bhttp::field::cookie) continue;
    const std::string_view value = header.value();
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string_view::npos) end = value.size();
      std::size_t first = start;
      while (first < end && (value[first] == ' ' || value[first] == '\t')) ++first;
      if (value.substr(first, end - first).starts_with(wanted)) ++count;
      start = end + 1;
    }
  }
  return count;
}

void check(std::string_view name, const bhttp::fields& headers) {
  const auto found = varnhold::cookie_value(headers, name);
  const auto again = varnhold::cookie_value(headers, name);
  if (found != again) die("cookie_value is not deterministic");
  const std::size_t count = varnhold::count_cookies(headers, name);
  if (count != expected_count(headers, name)) die("count_cookies miscounts");
  if (!found) return;

  const auto first = headers.find(bhttp::field::cookie);
  if (first == headers.end()) die("a value without a Cookie header");
  const std::string_view line = first->value();
  if (!visible(line) || !varnhold::text::is_visible_ascii(line)) {
    die("a value from a line with invisible characters");
  }
  if (found->find(';') != std::string::npos) die("a value holds ';'", *found);
  if (line.find(*found) == std::string_view::npos) die("a value that is not in the header");
  if (line.find(std::string(name) + "=" + *found) == std::string_view::npos) {
    die("a value that does not follow its name");
  }
  if (!found->empty() && (found->back() == ' ' || found->back() == '\t')) {
    die("a value with trailing blanks");
  }
  if (count == 0) die("count_cookies misses the cookie that cookie_value found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = varnhold_fuzz::lines(varnhold_fuzz::as_text(data, size));
  const std::string_view name = field(fields, 0);

  bhttp::fields headers;
  for (std::size_t i = 1; i < fields.size(); ++i) headers.insert(bhttp::field::cookie, fields[i]);
  check(name, headers);
  check(varnhold::session_cookie_name, headers);

  // A session cookie as the server sets it reads back as its token, and a
  // header that repeats it counts twice.
  std::string token;
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) token += c;
  }
  bhttp::fields set;
  set.insert(bhttp::field::cookie, varnhold::session_cookie(token));
  const auto value = varnhold::cookie_value(set, varnhold::session_cookie_name);
  if (!value || *value != token) die("a session cookie does not read back", token);
  set.insert(bhttp::field::cookie, varnhold::session_cookie(token));
  if (varnhold::count_cookies(set, varnhold::session_cookie_name) != 2) {
    die("two session cookies do not count as two");
  }
  return 0;
}
