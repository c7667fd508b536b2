#pragma once
// users.toml: reading, writing, the document rules and the normalisation of
// each user's account list.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "users/user.hpp"

namespace varnhold {

// The whole document. File order matters: it is the order of validation, of
// lookups (first match wins) and of listings.
struct UsersFile {
  std::vector<User> user;

  bool operator==(const UsersFile&) const = default;
};

// Parses the TOML text. Keys may come in any order and unknown keys are
// ignored; `username`, `uuids` and `admin` (and the top-level `user`) are
// required, `api_key_hash` and `salt` read as empty when missing. Errors carry
// the TOML reader's message or name the missing or mistyped key.
Result<UsersFile> parse_users_file(std::string_view text);

// The document as `[[user]]` tables with keys in field order (`api_key` only
// when present). Fails only on text that is not valid UTF-8, which could not
// be read back.
Result<std::string> serialize_users_file(const UsersFile& document);

// The rules every stored document satisfies; the first broken rule's message.
Result<void> validate_users(const UsersFile& document);

// Brings every user's `uuids` into canonical form, sorted and without
// duplicates. Returns whether any list changed, or "invalid account UUID".
Result<bool> normalize_user_uuids(UsersFile& document);

// The first administrator, created when users.toml is missing, and its
// plain-text key (kept nowhere else).
struct FreshAdmin {
  UsersFile document;
  std::string api_key;
};
FreshAdmin fresh_admin();

}  // namespace varnhold
