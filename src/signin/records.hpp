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
//
// Each record's field list (the BOOST_DESCRIBE_STRUCT after it) is its one
// list of keys: reading requires them in that order, writing writes them in
// that order. A key is its member's name unless the record's `json_names`
// table names it otherwise.

#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace varnhold {

// A member whose JSON key is not its name.
struct JsonName {
  std::string_view member;
  std::string_view key;
};

// The claims of an Xbox Live answer: every claim value is a string.
using XboxClaims = std::map<std::string, std::vector<std::map<std::string, std::string>>>;

// The members that JSON holds in a form of their own; every other member is
// read by json::FieldReader and written as it is (a record through its to_json).
Result<void> read_member(json::Node value, Uuid& out);
Result<void> read_member(json::Node value, std::vector<json::Json>& out);
Result<void> read_member(json::Node value, XboxClaims& out);
json::OrderedJson write_member(const Uuid& value);
json::OrderedJson write_member(const std::vector<json::Json>& values);

template <class T>
constexpr std::span<const JsonName> json_names_of() {
  if constexpr (requires { T::json_names; }) {
    return T::json_names;
  } else {
    return {};
  }
}

constexpr std::string_view json_key(std::span<const JsonName> names, std::string_view member) {
  for (const JsonName& name : names) {
    if (name.member == member) return name.key;
  }
  return member;
}

// Reads the described record T from `value` (an object; `what` names it in
// the error, e.g. "struct XboxLiveAuth"), every member required.
template <class T>
Result<T> read_record(json::Node value, std::string_view what,
                      std::span<const JsonName> names = json_names_of<T>()) {
  if (auto object = json::expect_object(value, what); !object) {
    return std::unexpected(object.error());
  }
  T out;
  json::FieldReader fields(value);
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    auto& into = out.*member.pointer;
    const std::string_view key = json_key(names, member.name);
    if constexpr (requires { read_member(value, into); }) {
      fields.required(key, into, [](json::Node node, auto& target) -> Result<void> {
        return read_member(node, target);
      });
    } else {
      fields.required(key, into);
    }
  });
  if (auto done = fields.finish(); !done) return std::unexpected(done.error());
  return out;
}

// The described record T as an object with its keys in the field list's order.
template <class T>
json::OrderedJson write_record(const T& record) {
  json::OrderedJson out = json::OrderedJson::object();
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const auto& from = record.*member.pointer;
    const std::string key(json_key(json_names_of<T>(), member.name));
    if constexpr (requires { write_member(from); }) {
      out[key] = write_member(from);
    } else if constexpr (requires { from.to_json(); }) {
      out[key] = from.to_json();
    } else {
      out[key] = from;
    }
  });
  return out;
}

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
BOOST_DESCRIBE_STRUCT(DeviceCodeResponse, (),
                      (user_code, device_code, verification_uri, expires_in, interval))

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
BOOST_DESCRIBE_STRUCT(AccessTokenResponse, (),
                      (token_type, expires_in, scope, access_token, refresh_token, user_id))

// Answer of the Xbox Live user and XSTS endpoints (capitalised keys). Read only.
// Every claim value must be a string.
struct XboxLiveAuthResponse {
  using Claims = XboxClaims;

  std::string issue_instant;
  std::string not_after;  // RFC 3339
  std::string token;
  Claims display_claims;

  static constexpr std::array<JsonName, 4> json_names = {{
      {"issue_instant", "IssueInstant"},
      {"not_after", "NotAfter"},
      {"token", "Token"},
      {"display_claims", "DisplayClaims"},
  }};

  static Result<XboxLiveAuthResponse> from_json(json::Node value);
  bool operator==(const XboxLiveAuthResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(XboxLiveAuthResponse, (), (issue_instant, not_after, token, display_claims))

// The Xbox Live user token as kept; stored as `xbl.data`.
struct XboxLiveAuth {
  std::string token;
  std::string user_hash;

  static Result<XboxLiveAuth> from_json(json::Node value);
  json::OrderedJson to_json() const;
  bool operator==(const XboxLiveAuth&) const = default;
};
BOOST_DESCRIBE_STRUCT(XboxLiveAuth, (), (token, user_hash))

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
BOOST_DESCRIBE_STRUCT(MinecraftAuthResponse, (),
                      (username, roles, access_token, token_type, expires_in))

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
BOOST_DESCRIBE_STRUCT(ProfileResponse, (), (id, name, skins, capes))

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
    return read_record<ExpiringValue>(value, "struct ExpiringValue");
  }
  json::OrderedJson to_json() const { return write_record(*this); }
  bool operator==(const ExpiringValue&) const = default;

  BOOST_DESCRIBE_CLASS(ExpiringValue, (), (expires_at, data), (), ())
};

// One signed-in account: an element of accounts_cache.json. On reading,
// `email` is another name for `cache_key` (both present: duplicate field);
// files written before the rename carry it.
struct CachedAccount {
  std::string cache_key;
  ExpiringValue<AccessTokenResponse> msa;
  ExpiringValue<XboxLiveAuth> xbl;
  ExpiringValue<MinecraftAuthResponse> mca;
  ProfileResponse profile;

  static constexpr std::array<JsonName, 1> older_json_names = {{{"cache_key", "email"}}};

  static Result<CachedAccount> from_json(json::Node value);
  json::OrderedJson to_json() const;
  bool operator==(const CachedAccount&) const = default;
};
BOOST_DESCRIBE_STRUCT(CachedAccount, (), (cache_key, msa, xbl, mca, profile))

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
