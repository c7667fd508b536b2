/*
 * Splits and decodes a query string into ordered pairs, then reads named parameters from them.
 * QueryFields keeps one error text as its state: once it is set, further reads do nothing, so a
 * record can ask for its fields in a row and be checked once at the end. Error texts become a 400
 * answer in query_rejection.
 */
#include "http/query.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace varnhold::http {

namespace {

// Never returns an empty text, which matters because QueryFields takes an empty error_ as success.
std::string quoted_field(std::string_view what, std::string_view name) {
  std::string detail{what};
  detail += " `";
  detail += name;
  detail += '`';
  return detail;
}

}  // namespace

Response query_rejection(std::string_view detail) {
  std::string body = "Failed to deserialize query string: ";
  body += detail;
  return text_response(bhttp::status::bad_request, std::move(body));
}

std::expected<QueryMap, std::string> QueryMap::parse(std::string_view raw) {
  QueryMap map;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    // Cuts one pair off the front per pass: "a=1&&b" yields "a=1", an empty pair that is skipped,
    // and "b" with an empty value.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Decoding comes after splitting, so an escaped separator stays data: "a=1%262" gives the
    // value "1&2".
    auto key = percent_decode(raw_key, true);
    auto value = percent_decode(raw_value, true);
    if (!key || !value) {
      return std::unexpected(std::string("invalid percent-encoding in `") + std::string(pair) +
                             "`");
    }
    if (!text::is_utf8(*key) || !text::is_utf8(*value)) {
      return std::unexpected(std::string("invalid UTF-8 after percent-decoding `") +
                             std::string(pair) + "`");
    }
    map.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return map;
}

std::optional<std::string> QueryMap::get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::expected<std::string, Response> QueryMap::required(std::string_view name) const {
  std::string out;
  QueryFields fields(*this);
  fields.required(name, out);
  if (!fields.ok()) return std::unexpected(query_rejection(fields.error()));
  return out;
}

// Scans on after a match to detect a repeat. The result points into the map, and null means either
// absent or repeated, so callers check ok() again to tell these apart.
const std::string* QueryFields::single(std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : map_.pairs()) {
    if (key != name) continue;
    if (found != nullptr) {
      error_ = quoted_field("duplicate field", name);
      return nullptr;
    }
    found = &value;
  }
  return found;
}

void QueryFields::required(std::string_view name, std::string& out) {
  if (!ok()) return;
  const std::string* value = single(name);
  if (!ok()) return;
  if (value == nullptr) {
    error_ = quoted_field("missing field", name);
    return;
  }
  out = *value;
}

// An absent parameter leaves out untouched, so a default set by the record survives.
void QueryFields::optional(std::string_view name, std::optional<std::string>& out) {
  if (!ok()) return;
  const std::string* value = single(name);
  if (!ok()) return;
  if (value != nullptr) out = *value;
}

std::expected<QueryMap, Response> query_map(const Request& request) {
  auto map = QueryMap::parse(request.query());
  if (!map) return std::unexpected(query_rejection(map.error()));
  return std::move(*map);
}

}  // namespace varnhold::http
