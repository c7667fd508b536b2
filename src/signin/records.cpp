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
    auto text = json::as_string(claim);
    if (!text) return std::unexpected(text.error());
    out.emplace(key, std::move(*text));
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

thread_local const records_detail::RepeatedKeys* current_repeats = nullptr;

struct TooDeep {};

// Notes, per object, the keys seen more than once while the parser runs, and
// stops it at the nesting limit before the nested values are built.
struct RepeatTracker {
  std::vector<std::set<std::string>> seen;      // one per open object
  std::vector<std::set<std::string>> repeated;  // the same
  records_detail::RepeatedKeys* out;

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth >= json::max_nesting) throw TooDeep{};
        seen.emplace_back();
        repeated.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= json::max_nesting) throw TooDeep{};
        break;
      case Json::parse_event_t::key:
        if (!seen.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!seen.back().insert(key).second) repeated.back().insert(key);
        }
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) {
          // A table freed by a repeated key's new value may be reused later:
          // every finished object sets or clears the entry of its address.
          const auto* table = parsed.get_ptr<const Json::object_t*>();
          if (table != nullptr) {
            if (repeated.back().empty()) {
              out->erase(table);
            } else {
              (*out)[table] = std::move(repeated.back());
            }
          }
          seen.pop_back();
          repeated.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  }
};

}  // namespace

namespace records_detail {

Result<ParsedText> parse_text(std::string_view text) {
  ParsedText parsed;
  RepeatTracker tracker{{}, {}, &parsed.repeated};
  try {
    parsed.value = Json::parse(text.begin(), text.end(), std::ref(tracker));
  } catch (const TooDeep&) {
    return fail(fmt::format("nesting deeper than {} levels", json::max_nesting));
  } catch (const std::exception& e) {
    // The text may hold tokens: the message never repeats what it last read.
    return fail(json::without_input_echo(e.what()));
  }
  return parsed;
}

RepeatedKeysScope::RepeatedKeysScope(const RepeatedKeys& repeated) : previous_(current_repeats) {
  current_repeats = &repeated;
}

RepeatedKeysScope::~RepeatedKeysScope() {
  current_repeats = previous_;
}

}  // namespace records_detail

Result<void> no_listed_repeats(const Json& object, std::initializer_list<std::string_view> listed) {
  if (current_repeats == nullptr) return {};
  const auto* table = object.get_ptr<const Json::object_t*>();
  auto found = current_repeats->find(table);
  if (found == current_repeats->end()) return {};
  for (std::string_view key : listed) {
    if (found->second.contains(std::string(key))) {
      return fail(fmt::format("duplicate field `{}`", key));
    }
  }
  return {};
}

Result<DeviceCodeResponse> DeviceCodeResponse::from_json(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct DeviceCodeResponse"));
  VARNHOLD_CHECK(no_listed_repeats(
      value, {"user_code", "device_code", "verification_uri", "expires_in", "interval"}));
  DeviceCodeResponse out;
  json::FieldReader f(value);
  f.string("user_code", out.user_code)
      .string("device_code", out.device_code)
      .string("verification_uri", out.verification_uri)
      .u64("expires_in", out.expires_in)
      .u64("interval", out.interval);
  VARNHOLD_CHECK(f.finish());
  return out;
}

Result<AccessTokenResponse> AccessTokenResponse::from_json(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct AccessTokenResponse"));
  VARNHOLD_CHECK(no_listed_repeats(
      value, {"token_type", "expires_in", "scope", "access_token", "refresh_token", "user_id"}));
  AccessTokenResponse out;
  json::FieldReader f(value);
  f.string("token_type", out.token_type)
      .u64("expires_in", out.expires_in)
      .string("scope", out.scope)
      .string("access_token", out.access_token)
      .string("refresh_token", out.refresh_token)
      .string("user_id", out.user_id);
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

Result<XboxLiveAuthResponse> XboxLiveAuthResponse::from_json(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct XboxLiveAuthResponse"));
  VARNHOLD_CHECK(no_listed_repeats(value, {"IssueInstant", "NotAfter", "Token", "DisplayClaims"}));
  XboxLiveAuthResponse out;
  json::FieldReader f(value);
  f.string("IssueInstant", out.issue_instant)
      .string("NotAfter", out.not_after)
      .string("Token", out.token)
      .with("DisplayClaims", out.display_claims, as_claims);
  VARNHOLD_CHECK(f.finish());
  return out;
}

Result<XboxLiveAuth> XboxLiveAuth::from_json(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct XboxLiveAuth"));
  VARNHOLD_CHECK(no_listed_repeats(value, {"token", "user_hash"}));
  XboxLiveAuth out;
  json::FieldReader f(value);
  f.string("token", out.token).string("user_hash", out.user_hash);
  VARNHOLD_CHECK(f.finish());
  return out;
}

OrderedJson XboxLiveAuth::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["token"] = token;
  out["user_hash"] = user_hash;
  return out;
}

Result<MinecraftAuthResponse> MinecraftAuthResponse::from_json(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct MinecraftAuthResponse"));
  VARNHOLD_CHECK(
      no_listed_repeats(value, {"username", "roles", "access_token", "token_type", "expires_in"}));
  MinecraftAuthResponse out;
  json::FieldReader f(value);
  f.string("username", out.username)
      .string_list("roles", out.roles)
      .string("access_token", out.access_token)
      .string("token_type", out.token_type)
      .u64("expires_in", out.expires_in);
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

Result<ProfileResponse> ProfileResponse::from_json(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct ProfileResponse"));
  VARNHOLD_CHECK(no_listed_repeats(value, {"id", "name", "skins", "capes"}));
  ProfileResponse out;
  json::FieldReader f(value);
  f.with("id", out.id, as_uuid)
      .string("name", out.name)
      .with("skins", out.skins, as_value_list)
      .with("capes", out.capes, as_value_list);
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

Result<CachedAccount> CachedAccount::from_json(const Json& value) {
  VARNHOLD_CHECK(json::expect_object(value, "struct CachedAccount"));
  // `email` is the older name of `cache_key`; carrying both is the same key twice.
  if (!no_listed_repeats(value, {"cache_key", "email"})) return fail("duplicate field `cache_key`");
  VARNHOLD_CHECK(no_listed_repeats(value, {"msa", "xbl", "mca", "profile"}));
  const bool has_key = value.contains("cache_key");
  const bool has_email = value.contains("email");
  if (has_key && has_email) return fail("duplicate field `cache_key`");
  CachedAccount out;
  json::FieldReader f(value);
  f.string(has_email ? "email" : "cache_key", out.cache_key)
      .with("msa", out.msa, ExpiringValue<AccessTokenResponse>::from_json)
      .with("xbl", out.xbl, ExpiringValue<XboxLiveAuth>::from_json)
      .with("mca", out.mca, ExpiringValue<MinecraftAuthResponse>::from_json)
      .with("profile", out.profile, ProfileResponse::from_json);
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

}  // namespace varnhold
