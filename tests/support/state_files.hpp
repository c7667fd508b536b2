#pragma once
// Contents of the state files for fixtures: users.toml with plain keys and
// accounts_cache.json from account records, as an operator or the server
// would leave them.

#include <string>
#include <vector>

#include "signin/records.hpp"

namespace varnhold::test {

struct UserEntry {
  std::string username;
  std::string api_key;
  std::vector<std::string> uuids;
  bool admin = false;
};

// users.toml with the users' plain keys (hashed when the file is loaded).
std::string users_toml(const std::vector<UserEntry>& users);

// A stored account record with profile id `uuid` (canonical) and `name`;
// every token in it expired long ago.
CachedAccount account_record(const std::string& uuid, const std::string& name);

// accounts_cache.json holding `records` in order.
std::string accounts_cache_json(const std::vector<CachedAccount>& records);

}  // namespace varnhold::test
