/*
 * Reads and writes the sign-in records as JSON. Apart from CachedAccount::from_json, the from_json
 * and to_json bodies only hand over to read_record and write_record. These walk a record's field
 * list and prefer the read_member and write_member overloads defined here, which cover UUIDs,
 * generic lists and, for reading, claim maps. CachedAccount differs on reading because its key may
 * come under two names.
 */
#include "signin/records.hpp"

#include <fmt/format.h>

#include <functional>

namespace varnhold {

namespace {

using json::Json;
using json::OrderedJson;

// Early return of the first error: records read member after member.
#define VARNHOLD_CHECK(expr)                             \
  do {                                                   \
    if (auto check_ = (expr); !check_) {                 \
      return std::unexpected(std::move(check_.error())); \
    }                                                    \
  } while (false)

// Fails on the first value that does not read as a string, so no partly filled map is returned.
Result<std::map<std::string, std::string>> as_claim(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, claim] : value.items()) {
    std::string text;
    VARNHOLD_CHECK(json::read_value(claim, text));
    out.emplace(key, std::move(text));
  }
  return out;
}

}  // namespace

Result<void> read_member(json::Node value, std::vector<Json>& out) {
  if (!value->is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  // Only the outer array is checked; the elements are copied as they come, whatever their type.
  out.assign(value->begin(), value->end());
  return {};
}

Result<void> read_member(json::Node value, Uuid& out) {
  if (!value->is_string()) return std::unexpected(json::invalid_type(value, "a UUID string"));
  auto uuid = Uuid::parse(value->get_ref<const std::string&>());
  if (!uuid) {
    return fail(fmt::format("invalid value: {}, expected a UUID", json::describe(value)));
  }
  out = *uuid;
  return {};
}

// Each element of a DisplayClaims list is a map whose every value is a string.
Result<void> read_member(json::Node value, XboxClaims& out) {
  VARNHOLD_CHECK(json::expect_object(value, "a map"));
  XboxClaims claims;
  for (const auto& [key, list] : value->items()) {
    if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
    // Creates the entry even for an empty list, so {"a": []} is kept as a key with no claims.
    auto& listed = claims[key];
    for (const Json& element : list) {
      auto claim = as_claim(element);
      if (!claim) return std::unexpected(claim.error());
      listed.push_back(std::move(*claim));
    }
  }
  // Assigned only once every list has been read, so a failure leaves out untouched.
  out = std::move(claims);
  return {};
}

OrderedJson write_member(const Uuid& value) {
  return value.hyphenated();
}

OrderedJson write_member(const std::vector<Json>& values) {
  // Starts as an array, so an empty list is written as [] and not as null.
  OrderedJson out = OrderedJson::array();
  // Converting a sorted-key value keeps its (ascending) key order.
  for (const Json& v : values) out.push_back(OrderedJson(v));
  return out;
}

Result<DeviceCodeResponse> DeviceCodeResponse::from_json(json::Node value) {
  return read_record<DeviceCodeResponse>(value, "struct DeviceCodeResponse");
}

Result<AccessTokenResponse> AccessTokenResponse::from_json(json::Node value) {
  return read_record<AccessTokenResponse>(value, "struct AccessTokenResponse");
}

OrderedJson AccessTokenResponse::to_json() const {
  return write_record(*this);
}

// The default names argument picks up json_names, so token is read from "Token"; XboxLiveAuth has
// no such table and reads "token" itself.
Result<XboxLiveAuthResponse> XboxLiveAuthResponse::from_json(json::Node value) {
  return read_record<XboxLiveAuthResponse>(value, "struct XboxLiveAuthResponse");
}

Result<XboxLiveAuth> XboxLiveAuth::from_json(json::Node value) {
  return read_record<XboxLiveAuth>(value, "struct XboxLiveAuth");
}

OrderedJson XboxLiveAuth::to_json() const {
  return write_record(*this);
}

Result<MinecraftAuthResponse> MinecraftAuthResponse::from_json(json::Node value) {
  return read_record<MinecraftAuthResponse>(value, "struct MinecraftAuthResponse");
}

OrderedJson MinecraftAuthResponse::to_json() const {
  return write_record(*this);
}

Result<ProfileResponse> ProfileResponse::from_json(json::Node value) {
  return read_record<ProfileResponse>(value, "struct ProfileResponse");
}

OrderedJson ProfileResponse::to_json() const {
  return write_record(*this);
}

Result<CachedAccount> CachedAccount::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct CachedAccount"));
  // `email` is the older name of `cache_key`; carrying both is the same key twice.
  if (value.repeats("cache_key") || value.repeats("email")) {
    return fail("duplicate field `cache_key`");
  }
  // With neither key present, the last read_record below runs, so cache_key is the name it
  // requires.
  const bool has_key = value->contains("cache_key");
  const bool has_email = value->contains("email");
  if (has_key && has_email) return fail("duplicate field `cache_key`");
  // This table renames cache_key alone; json_key falls back to the member's own name for the
  // others.
  if (has_email) return read_record<CachedAccount>(value, "struct CachedAccount", older_json_names);
  return read_record<CachedAccount>(value, "struct CachedAccount");
}

// write_record does not consult older_json_names, so an account read under "email" is written back
// under "cache_key".
OrderedJson CachedAccount::to_json() const {
  return write_record(*this);
}

#undef VARNHOLD_CHECK

}  // namespace varnhold
