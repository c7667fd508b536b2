#pragma once
// The records of the sign-in chain: what the Microsoft, Xbox Live and Minecraft
// services answer, and `CachedAccount`, one element of accounts_cache.json.
//
// Reading (`from_json`) is strict: every listed key is required, unknown keys
// are ignored (and so dropped on the next write), a value of the wrong JSON
// type is an error, a u64 must be a non-negative integer literal. A listed key
// that occurs twice in one object is an error ("duplicate field `k`"); a
// repeated key that is not listed, also inside `skins`, `capes` and the claim
// maps, is ignored (its last value counts). Repeats are known only to
// `parse_record` and `parse_record_list`, which track them while parsing.
// Writing (`to_json`) lists the keys in the fixed order below; `record_text`
// gives the compact text.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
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

  static Result<DeviceCodeResponse> from_json(const json::Json& value);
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

  static Result<AccessTokenResponse> from_json(const json::Json& value);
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

  static Result<XboxLiveAuthResponse> from_json(const json::Json& value);
  bool operator==(const XboxLiveAuthResponse&) const = default;
};

// The Xbox Live user token as kept; stored as `xbl.data`.
struct XboxLiveAuth {
  std::string token;
  std::string user_hash;

  static Result<XboxLiveAuth> from_json(const json::Json& value);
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

  static Result<MinecraftAuthResponse> from_json(const json::Json& value);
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

  static Result<ProfileResponse> from_json(const json::Json& value);
  json::OrderedJson to_json() const;
  bool operator==(const ProfileResponse&) const = default;
};

// "duplicate field `k`" for the first of `listed` that occurs more than once
// in `object` (as noted by the parse that made it).
Result<void> no_listed_repeats(const json::Json& object,
                               std::initializer_list<std::string_view> listed);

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

  static Result<ExpiringValue> from_json(const json::Json& value) {
    if (auto obj = json::expect_object(value, "struct ExpiringValue"); !obj) {
      return std::unexpected(obj.error());
    }
    if (auto once = no_listed_repeats(value, {"expires_at", "data"}); !once) {
      return std::unexpected(once.error());
    }
    ExpiringValue out;
    json::FieldReader f(value);
    f.u64("expires_at", out.expires_at).with("data", out.data, T::from_json);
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

  static Result<CachedAccount> from_json(const json::Json& value);
  json::OrderedJson to_json() const;
  bool operator==(const CachedAccount&) const = default;
};

namespace records_detail {

// The keys that occur more than once in each object of a parsed text, by the
// address of the object's member table, which stays put while the value lives.
using RepeatedKeys = std::map<const json::Json::object_t*, std::set<std::string>>;

struct ParsedText {
  json::Json value;
  RepeatedKeys repeated;
};

// Parses a whole JSON text, noting repeated keys instead of refusing them.
// Syntax errors carry the JSON library's message.
Result<ParsedText> parse_text(std::string_view text);

// Makes `repeated` the repeats the readers consult on this thread while it
// lives (reading is synchronous, so nothing else runs in between).
class RepeatedKeysScope {
 public:
  explicit RepeatedKeysScope(const RepeatedKeys& repeated);
  ~RepeatedKeysScope();
  RepeatedKeysScope(const RepeatedKeysScope&) = delete;
  RepeatedKeysScope& operator=(const RepeatedKeysScope&) = delete;

 private:
  const RepeatedKeys* previous_;
};

}  // namespace records_detail

// Parses `text` and reads it as a T.
template <class T>
Result<T> parse_record(std::string_view text) {
  auto parsed = records_detail::parse_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  records_detail::RepeatedKeysScope scope(parsed->repeated);
  return T::from_json(parsed->value);
}

// Parses `text` as a JSON array of T (accounts_cache.json is one of CachedAccount).
template <class T>
Result<std::vector<T>> parse_record_list(std::string_view text) {
  auto parsed = records_detail::parse_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->value.is_array()) {
    return std::unexpected(json::invalid_type(parsed->value, "a sequence"));
  }
  records_detail::RepeatedKeysScope scope(parsed->repeated);
  std::vector<T> out;
  out.reserve(parsed->value.size());
  for (const json::Json& element : parsed->value) {
    auto record = T::from_json(element);
    if (!record) return std::unexpected(record.error());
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
