/*
 * Builds the contents of state files as strings and leaves writing them to the caller. User
 * entries are formatted by hand as TOML tables, with their strings quoted by toml_string(), while
 * account records are serialized by record_text() and only joined here.
 */
#include "support/state_files.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/uuid.hpp"

namespace varnhold::test {

namespace {

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A backslash goes before each quote and backslash, so a"b becomes "a\"b". Other characters
    // pass unchanged, so callers must not give control characters such as newlines.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string users_toml(const std::vector<UserEntry>& users) {
  std::string text;
  for (const UserEntry& user : users) {
    std::string uuids;
    for (const std::string& uuid : user.uuids) {
      if (!uuids.empty()) uuids += ", ";
      uuids += toml_string(uuid);
    }
    // fmt prints a bool as true or false, which is also how TOML spells it.
    text += fmt::format("[[user]]\nusername = {}\napi_key = {}\nuuids = [{}]\nadmin = {}\n\n",
                        toml_string(user.username), toml_string(user.api_key), uuids, user.admin);
  }
  return text;
}

CachedAccount account_record(const std::string& uuid, const std::string& name) {
  CachedAccount a;
  a.cache_key = "key-" + name;
  a.msa = {100, {"bearer", 3600, "scope", "msa", "refresh", "user"}};
  a.xbl = {200, {"xbl", "hash"}};
  a.mca = {300, {"mc", {}, "mca", "Bearer", 86400}};
  // Dereferenced without a test, so `uuid` must be one that parses.
  a.profile.id = *Uuid::parse(uuid);
  a.profile.name = name;
  return a;
}

std::string accounts_cache_json(const std::vector<CachedAccount>& records) {
  std::string cache = "[";
  for (const CachedAccount& record : records) {
    // A size above 1 means a record already follows the bracket. No records give "[]".
    if (cache.size() > 1) cache += ",";
    cache += record_text(record).value();
  }
  return cache + "]";
}

}  // namespace varnhold::test
