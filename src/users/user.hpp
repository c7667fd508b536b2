#pragma once
// One user: an entry of users.toml (the whole document is `UsersFile`, users/users_file.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnhold {

// One entry of the users file. Field order is also the order of the keys
// written to the file.
struct User {
  std::string username;
  // A plain-text key put into the file by hand, waiting to be hashed; never
  // present once loading has finished.
  std::optional<std::string> api_key;
  std::string api_key_hash;  // 64 lowercase hex digits of SHA-256(salt + key)
  std::string salt;
  std::vector<std::string> uuids;  // canonical account UUIDs, sorted, unique
  bool admin = false;

  bool operator==(const User&) const = default;
};

// A user as found in the users snapshot, sharing the snapshot's ownership
// (UsersStore::user_by_name, user_by_api_key): it stays valid and unchanged
// for as long as it is held, whatever changes the users file meanwhile.
using UserHandle = std::shared_ptr<const User>;

}  // namespace varnhold
