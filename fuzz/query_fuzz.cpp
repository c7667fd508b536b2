// libFuzzer target: the request target and its query string (http/query).
//
// The bytes are a request target. Checked on every input:
// - percent_decode never gives more bytes than it read, refuses exactly the
//   texts with a '%' not followed by two hex digits, and decoding the fully
//   re-encoded result gives it back;
// - is_utf8 agrees with an independent UTF-8 check;
// - Request::path() and query() split the target at the first '?';
// - an accepted query string re-encoded from its pairs parses to the same
//   pairs, and every pair is UTF-8;
// - query_params fills a record exactly when its parameters are present once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "fuzz_common.hpp"
#include "http/query.hpp"

namespace {
using varnhold_fuzz::valid_utf8;
namespace vh = varnhold::http;

[[noreturn]] void die(std::string_view what, std::string_view detail = {}) {
  varnhold_fuzz::die("query_fuzz", what, detail);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool well_escaped(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text.size() - i < 3) return false;
    if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Every byte but unreserved ones as %XX, so that neither '+' nor '&' nor '='
// survives literally.
std::string encode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

void check_decode(std::string_view text, bool plus_is_space) {
  const auto decoded = varnhold::percent_decode(text, plus_is_space);
  if (decoded.has_value() != well_escaped(text)) die("percent_decode refuses the wrong texts");
  if (!decoded) return;
  if (decoded->size() > text.size()) die("decoding grew the text");
  if (text.find('%') == std::string_view::npos &&
      (!plus_is_space || text.find('+') == std::string_view::npos) && *decoded != text) {
    die("decoding changed a text without escapes");
  }
  for (const bool plus : {false, true}) {
    const auto again = varnhold::percent_decode(encode(*decoded), plus);
    if (!again || *again != *decoded) die("re-encoding and decoding gives another value");
  }
}

struct Params {
  std::string name;
  std::optional<std::string> uuid;
  void fields(vh::QueryFields& f) {
    f.required("name", name);
    f.optional("uuid", uuid);
  }
};

std::size_t count_key(const vh::QueryMap& map, std::string_view key) {
  std::size_t n = 0;
  for (const auto& pair : map.pairs()) n += pair.first == key ? 1 : 0;
  return n;
}

void check_query(std::string_view target) {
  vh::Request request;
  request.message.target(target);
  const std::string_view path = request.path();
  const std::string_view query = request.query();
  const std::size_t q = target.find('?');
  if (path != target.substr(0, q)) die("path() is not the text before '?'");
  if (query != (q == std::string_view::npos ? std::string_view{} : target.substr(q + 1))) {
    die("query() is not the text after '?'");
  }

  const auto map = vh::QueryMap::parse(query);
  const auto params = vh::query_params<Params>(request);
  if (!map) {
    if (!map.error().starts_with("invalid percent-encoding in `") &&
        !map.error().starts_with("invalid UTF-8 after percent-decoding `")) {
      die("unexpected refusal text", map.error());
    }
    if (params || params.error().result_int() != 400) die("a refused query string is not a 400");
    return;
  }

  std::string rebuilt;
  for (const auto& [key, value] : map->pairs()) {
    if (!valid_utf8(key) || !valid_utf8(value)) die("a decoded pair is not UTF-8");
    if (!rebuilt.empty()) rebuilt += '&';
    rebuilt += encode(key) + "=" + encode(value);
  }
  const auto again = vh::QueryMap::parse(rebuilt);
  if (!again) die("re-encoded pairs are refused", again.error());
  if (again->pairs() != map->pairs()) die("re-encoded pairs parse to another list", rebuilt);

  const std::size_t names = count_key(*map, "name");
  const std::size_t uuids = count_key(*map, "uuid");
  const bool fits = names == 1 && uuids <= 1;
  if (params.has_value() != fits) die("query_params decides against the pair counts");
  if (params) {
    if (params->name != map->get("name")) die("name is not the parameter's value");
    if (params->uuid != map->get("uuid")) die("uuid is not the parameter's value");
  } else if (params.error().result_int() != 400 ||
             !params.error().body().starts_with("Failed to deserialize query string: ")) {
    die("a refused record is not the fixed 400");
  }
  if (auto first = map->get("name"); first && names == 1) {
    auto required = map->required("name");
    if (!required || *required != *first) die("required() differs from get()");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varnhold_fuzz::as_text(data, size);
  check_decode(text, false);
  check_decode(text, true);
  if (varnhold::text::is_utf8(text) != valid_utf8(text))
    die("is_utf8 disagrees with the UTF-8 table");
  check_query(text);
  return 0;
}
