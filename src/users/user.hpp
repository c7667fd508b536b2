#pragma once
// The records of users.toml.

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

// The whole document. File order matters: it is the order of validation, of
// lookups (first match wins) and of listings.
struct UsersFile {
  std::vector<User> user;

  bool operator==(const UsersFile&) const = default;
};

}  // namespace varnhold
