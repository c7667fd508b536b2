#pragma once
// The records of the sign-in chain: what the Microsoft, Xbox Live and Minecraft
// services answer, and `CachedAccount`, one element of accounts_cache.json.
//
// Reading (`from_json`, through json::FieldReader) is strict: every listed key
// is required, unknown keys are ignored (and so dropped on the next write), a
// value of the wrong JSON type is an error, a u64 must be a non-negative
// integer literal. A listed key that occurs twice in one object is an error
// ("duplicate field `k`"); a repeated key that is not listed, also inside
// `skins`, `capes` and the claim maps, is ignored (its last value counts).
// Writing (`to_json`) lists the keys in the fixed order below; `record_text`
// gives the compact text.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace varnhold {

// Answer of the device-code request. Read only.
struct DeviceCodeResponse {
  std::string user_code;
  std::string device_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;

  static Result<DeviceCodeResponse> from_json(json::Node value);
  bool operator==(const DeviceCodeResponse&) const = default;
};

// A Microsoft OAuth token answer; stored as `msa.data`.
struct AccessTokenResponse {
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::string scope;
  std::string access_token;
  std::string refresh_token;
  std::string user_id;

  static Result<AccessTokenResponse> from_json(json::Node value);
  json::OrderedJson to_json() const;
  bool operator==(const AccessTokenResponse&) const = default;
};

// Answer of the Xbox Live user and XSTS endpoints (capitalised keys). Read only.
// Every claim value must be a string.
struct XboxLiveAuthResponse {
  using Claims = std::map<std::string, std::vector<std::map<std::string, std::string>>>;

  std::string issue_instant;  // IssueInstant
  std::string not_after;      // NotAfter (RFC 3339)
  std::string token;          // Token
  Claims display_claims;      // DisplayClaims

  static Result<XboxLiveAuthResponse> from_json(json::Node value);
  bool operator==(const XboxLiveAuthResponse&) const = default;
};

// The Xbox Live user token as kept; stored as `xbl.data`.
struct XboxLiveAuth {
  std::string token;
  std::string user_hash;

  static Result<XboxLiveAuth> from_json(json::Node value);
  json::OrderedJson to_json() const;
  bool operator==(const XboxLiveAuth&) const = default;
};

// The Minecraft services login answer; stored as `mca.data`.
struct MinecraftAuthResponse {
  std::string username;
  std::vector<std::string> roles;
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;

  static Result<MinecraftAuthResponse> from_json(json::Node value);
  json::OrderedJson to_json() const;
  bool operator==(const MinecraftAuthResponse&) const = default;
};

// The Minecraft profile; stored as `profile`. `id` is read from any standard
// UUID text and written hyphenated in lower case; `skins` and `capes` are kept
// as generic values (objects inside them are written with sorted keys).
struct ProfileResponse {
  Uuid id;
  std::string name;
  std::vector<json::Json> skins;
  std::vector<json::Json> capes;

  static Result<ProfileResponse> from_json(json::Node value);
  json::OrderedJson to_json() const;
  bool operator==(const ProfileResponse&) const = default;
};

// A value with the last Unix second in which it is still valid. Expired exactly
// when `expires_at` is less than the current second; no margin. A clock before
// 1970 counts as "not expired".
template <class T>
struct ExpiringValue {
  std::uint64_t expires_at = 0;
  T data;

  bool is_expired(std::int64_t now = unix_now()) const {
    return now >= 0 && expires_at < static_cast<std::uint64_t>(now);
  }
  // The value while it is valid, else nullptr.
  const T* get(std::int64_t now = unix_now()) const { return is_expired(now) ? nullptr : &data; }

  static Result<ExpiringValue> from_json(json::Node value) {
    if (auto obj = json::expect_object(value, "struct ExpiringValue"); !obj) {
      return std::unexpected(obj.error());
    }
    ExpiringValue out;
    json::FieldReader f(value);
    f.required("expires_at", out.expires_at).required("data", out.data);
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return out;
  }
  json::OrderedJson to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["expires_at"] = expires_at;
    out["data"] = data.to_json();
    return out;
  }
  bool operator==(const ExpiringValue&) const = default;
};

// One signed-in account: an element of accounts_cache.json. On reading,
// `email` is another name for `cache_key` (both present: duplicate field).
struct CachedAccount {
  std::string cache_key;
  ExpiringValue<AccessTokenResponse> msa;
  ExpiringValue<XboxLiveAuth> xbl;
  ExpiringValue<MinecraftAuthResponse> mca;
  ProfileResponse profile;

  static Result<CachedAccount> from_json(json::Node value);
  json::OrderedJson to_json() const;
  bool operator==(const CachedAccount&) const = default;
};

// Parses `text` and reads it as a T.
template <class T>
Result<T> parse_record(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return T::from_json(document->root());
}

// Parses `text` as a JSON array of T (accounts_cache.json is one of CachedAccount).
template <class T>
Result<std::vector<T>> parse_record_list(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const json::Node list = document->root();
  if (!list->is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
  std::vector<T> out;
  out.reserve(list->size());
  for (const json::Json& element : *list) {
    auto record = T::from_json(list.child(element));
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// The compact JSON text of a record.
template <class T>
Result<std::string> record_text(const T& record) {
  return json::dump_compact(record.to_json());
}

}  // namespace varnhold
