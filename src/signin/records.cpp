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

Result<std::vector<Json>> as_value_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  return std::vector<Json>(value.begin(), value.end());
}

Result<Uuid> as_uuid(const Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a UUID string"));
  auto uuid = Uuid::parse(value.get_ref<const std::string&>());
  if (!uuid) {
    return fail(fmt::format("invalid value: {}, expected a UUID", json::describe(value)));
  }
  return *uuid;
}

// One element of a DisplayClaims list: a map whose every value is a string.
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

Result<XboxLiveAuthResponse::Claims> as_claims(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "a map"));
  XboxLiveAuthResponse::Claims out;
  for (const auto& [key, list] : value.items()) {
    if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
    auto& claims = out[key];
    for (const Json& element : list) {
      auto claim = as_claim(element);
      if (!claim) return std::unexpected(claim.error());
      claims.push_back(std::move(*claim));
    }
  }
  return out;
}

OrderedJson generic_list(const std::vector<Json>& values) {
  OrderedJson out = OrderedJson::array();
  // Converting a sorted-key value keeps its (ascending) key order.
  for (const Json& v : values) out.push_back(OrderedJson(v));
  return out;
}

}  // namespace

Result<DeviceCodeResponse> DeviceCodeResponse::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct DeviceCodeResponse"));
  DeviceCodeResponse out;
  json::FieldReader f(value);
  f.required("user_code", out.user_code)
      .required("device_code", out.device_code)
      .required("verification_uri", out.verification_uri)
      .required("expires_in", out.expires_in)
      .required("interval", out.interval);
  VARNHOLD_CHECK(f.finish());
  return out;
}

Result<AccessTokenResponse> AccessTokenResponse::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct AccessTokenResponse"));
  AccessTokenResponse out;
  json::FieldReader f(value);
  f.required("token_type", out.token_type)
      .required("expires_in", out.expires_in)
      .required("scope", out.scope)
      .required("access_token", out.access_token)
      .required("refresh_token", out.refresh_token)
      .required("user_id", out.user_id);
  VARNHOLD_CHECK(f.finish());
  return out;
}

OrderedJson AccessTokenResponse::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["token_type"] = token_type;
  out["expires_in"] = expires_in;
  out["scope"] = scope;
  out["access_token"] = access_token;
  out["refresh_token"] = refresh_token;
  out["user_id"] = user_id;
  return out;
}

Result<XboxLiveAuthResponse> XboxLiveAuthResponse::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct XboxLiveAuthResponse"));
  XboxLiveAuthResponse out;
  json::FieldReader f(value);
  f.required("IssueInstant", out.issue_instant)
      .required("NotAfter", out.not_after)
      .required("Token", out.token)
      .required("DisplayClaims", out.display_claims, as_claims);
  VARNHOLD_CHECK(f.finish());
  return out;
}

Result<XboxLiveAuth> XboxLiveAuth::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct XboxLiveAuth"));
  XboxLiveAuth out;
  json::FieldReader f(value);
  f.required("token", out.token).required("user_hash", out.user_hash);
  VARNHOLD_CHECK(f.finish());
  return out;
}

OrderedJson XboxLiveAuth::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["token"] = token;
  out["user_hash"] = user_hash;
  return out;
}

Result<MinecraftAuthResponse> MinecraftAuthResponse::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct MinecraftAuthResponse"));
  MinecraftAuthResponse out;
  json::FieldReader f(value);
  f.required("username", out.username)
      .required("roles", out.roles)
      .required("access_token", out.access_token)
      .required("token_type", out.token_type)
      .required("expires_in", out.expires_in);
  VARNHOLD_CHECK(f.finish());
  return out;
}

OrderedJson MinecraftAuthResponse::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["username"] = username;
  out["roles"] = roles;
  out["access_token"] = access_token;
  out["token_type"] = token_type;
  out["expires_in"] = expires_in;
  return out;
}

Result<ProfileResponse> ProfileResponse::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct ProfileResponse"));
  ProfileResponse out;
  json::FieldReader f(value);
  f.required("id", out.id, as_uuid)
      .required("name", out.name)
      .required("skins", out.skins, as_value_list)
      .required("capes", out.capes, as_value_list);
  VARNHOLD_CHECK(f.finish());
  return out;
}

OrderedJson ProfileResponse::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id.hyphenated();
  out["name"] = name;
  out["skins"] = generic_list(skins);
  out["capes"] = generic_list(capes);
  return out;
}

Result<CachedAccount> CachedAccount::from_json(json::Node value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct CachedAccount"));
  // `email` is the older name of `cache_key`; carrying both is the same key twice.
  if (value.repeats("cache_key") || value.repeats("email")) {
    return fail("duplicate field `cache_key`");
  }
  const bool has_key = value->contains("cache_key");
  const bool has_email = value->contains("email");
  if (has_key && has_email) return fail("duplicate field `cache_key`");
  CachedAccount out;
  json::FieldReader f(value);
  f.required(has_email ? "email" : "cache_key", out.cache_key)
      .required("msa", out.msa)
      .required("xbl", out.xbl)
      .required("mca", out.mca)
      .required("profile", out.profile);
  VARNHOLD_CHECK(f.finish());
  return out;
}

OrderedJson CachedAccount::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["cache_key"] = cache_key;
  out["msa"] = msa.to_json();
  out["xbl"] = xbl.to_json();
  out["mca"] = mca.to_json();
  out["profile"] = profile.to_json();
  return out;
}

#undef VARNHOLD_CHECK

}  // namespace varnhold
