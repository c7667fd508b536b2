#pragma once
// The query-string reader. A query string decodes like a form body
// (application/x-www-form-urlencoded): pairs split on '&', key and value on the
// first '=', '+' is a space, %XX a byte; the decoded text must be UTF-8.
// Failures answer 400 "Failed to deserialize query string: <detail>".
//
// Parameter records declare their members in a `fields` function:
//
//   struct NameQuery {
//     std::string name;
//     void fields(QueryFields& f) { f.required("name", name); }
//   };
//   auto query = query_params<NameQuery>(request);
//   if (!query) co_return std::move(query.error());
//
// Parameters that a record does not declare are ignored.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace varnhold::http {

// 400 "Failed to deserialize query string: " + detail.
Response query_rejection(std::string_view detail);

// The decoded pairs of one query string, in order of appearance.
class QueryMap {
 public:
  // The decoded pairs, or the detail text of the first undecodable pair.
  static std::expected<QueryMap, std::string> parse(std::string_view raw);

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

  // The value of `name`; none when absent. With a repeated name, the first.
  std::optional<std::string> get(std::string_view name) const;
  // The value of `name`, or the rejection for a missing or repeated parameter.
  std::expected<std::string, Response> required(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The visitor that a parameter record's `fields` function fills itself from.
// The first problem is kept; later calls do nothing once one is found.
class QueryFields {
 public:
  explicit QueryFields(const QueryMap& map) : map_(map) {}

  void required(std::string_view name, std::string& out);
  void optional(std::string_view name, std::optional<std::string>& out);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // The only value of `name`; none when absent, and an error when repeated.
  const std::string* single(std::string_view name);

  const QueryMap& map_;
  std::string error_;
};

// The request's query string, decoded, or its rejection.
std::expected<QueryMap, Response> query_map(const Request& request);

// The request's query string as the record `T`, or the rejection.
template <class T>
std::expected<T, Response> query_params(const Request& request) {
  auto map = query_map(request);
  if (!map) {
    return std::unexpected(std::move(map.error()));
  }
  T value{};
  QueryFields fields(*map);
  value.fields(fields);
  if (!fields.ok()) {
    return std::unexpected(query_rejection(fields.error()));
  }
  return value;
}

}  // namespace varnhold::http
