/*
 * Converts the users document between TOML text and `UsersFile`, checks its rules, canonicalises
 * account lists and creates a first administrator. Parsing checks only that keys are present and
 * of the right type. The rules sit in validate_users, which refuses plain-text keys and
 * non-canonical UUIDs, so migrate_api_keys and normalize_user_uuids have to run on a loaded
 * document before it. Failures travel as Result values, and no state is shared between calls.
 */
#include "users/users_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/escape.hpp"
#include "core/text.hpp"
#include "core/toml.hpp"
#include "core/uuid.hpp"
#include "users/api_keys.hpp"

namespace varnhold {

namespace {

// ---- Validation ----------------------------------------------------------------

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Tests only the first and last code points, so "a b" passes while "a " does not. The empty case
// must return early, since `s.size() - 1` would wrap around.
bool has_outer_space(std::string_view s) {
  if (s.empty()) return false;
  if (auto first = text::decode_utf8(s, 0); first && is_unicode_space(first->value)) return true;
  // The last code point starts at the last byte that is not a continuation byte.
  std::size_t start = s.size() - 1;
  // Steps back over at most three continuation bytes, as a UTF-8 sequence has at most four bytes.
  // For "a" followed by U+00A0 (61 C2 A0), `start` moves from 2 to 1, where the two-byte code
  // point begins.
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto last = text::decode_utf8(s, start);
  return last && start + last->length == s.size() && is_unicode_space(last->value);
}

// ---- Reading -----------------------------------------------------------------

std::string entry_context(std::size_t index) {
  // Indexes count from 0 but messages from 1: index 0 reads "user entry 1".
  return fmt::format("user entry {}", index + 1);
}

Result<std::string> required_string(const toml::table& table, std::string_view key,
                                    std::size_t index) {
  const toml::node* node = table.get(key);
  if (!node) return fail(fmt::format("missing key `{}` in {}", key, entry_context(index)));
  const auto* value = node->as_string();
  if (!value)
    return fail(fmt::format("key `{}` in {} must be a string", key, entry_context(index)));
  return value->get();
}

Result<std::optional<std::string>> optional_string(const toml::table& table, std::string_view key,
                                                   std::size_t index) {
  // Only an absent key gives none; a key that is present with another type still fails in
  // required_string.
  if (!table.get(key)) return std::optional<std::string>{};
  auto value = required_string(table, key, index);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<User> read_user(const toml::table& table, std::size_t index) {
  User user;
  auto username = required_string(table, "username", index);
  if (!username) return std::unexpected(username.error());
  user.username = std::move(*username);

  auto api_key = optional_string(table, "api_key", index);
  if (!api_key) return std::unexpected(api_key.error());
  user.api_key = std::move(*api_key);

  auto hash = optional_string(table, "api_key_hash", index);
  if (!hash) return std::unexpected(hash.error());
  // A missing hash becomes empty text, which validate_users refuses unless migrate_api_keys has
  // filled it in from a plain-text key.
  user.api_key_hash = hash->value_or("");

  auto salt = optional_string(table, "salt", index);
  if (!salt) return std::unexpected(salt.error());
  // An empty salt tells migrate_api_keys to generate one.
  user.salt = salt->value_or("");

  const toml::node* uuids = table.get("uuids");
  if (!uuids) return fail(fmt::format("missing key `uuids` in {}", entry_context(index)));
  const toml::array* list = uuids->as_array();
  if (!list) return fail(fmt::format("key `uuids` in {} must be an array", entry_context(index)));
  for (const toml::node& element : *list) {
    const auto* text = element.as_string();
    if (!text) {
      return fail(fmt::format("key `uuids` in {} must hold only strings", entry_context(index)));
    }
    // Taken as written, without a UUID check; normalize_user_uuids rejects bad ones and rewrites
    // the rest.
    user.uuids.push_back(text->get());
  }

  const toml::node* admin = table.get("admin");
  if (!admin) return fail(fmt::format("missing key `admin` in {}", entry_context(index)));
  const auto* flag = admin->as_boolean();
  if (!flag) return fail(fmt::format("key `admin` in {} must be a boolean", entry_context(index)));
  user.admin = flag->get();
  return user;
}

// ---- Writing -----------------------------------------------------------------

void append_string_key(std::string& out, std::string_view key, std::string_view value) {
  // The key is written bare, so it must be a valid unquoted TOML key; only the value is escaped.
  out += key;
  out += " = ";
  out += escape::toml_basic_string(value);
  out += '\n';
}

}  // namespace

Result<UsersFile> parse_users_file(std::string_view text) {
  toml::table root;
  // toml++ reports syntax errors by throwing; catching here keeps the exception from leaving a
  // function that promises a Result.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                            e.source().begin.column));
  }
  const toml::node* users = root.get("user");
  if (!users) return fail("missing key `user`");
  // `[[user]]` headers form an array, while a single `[user]` header makes a table and is refused
  // here.
  const toml::array* list = users->as_array();
  if (!list) return fail("key `user` must be an array of tables");

  UsersFile document;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* table = (*list)[i].as_table();
    if (!table) return fail(fmt::format("{} must be a table", entry_context(i)));
    auto user = read_user(*table, i);
    if (!user) return std::unexpected(user.error());
    document.user.push_back(std::move(*user));
  }
  return document;
}

Result<std::string> serialize_users_file(const UsersFile& document) {
  std::string out;
  for (std::size_t i = 0; i < document.user.size(); ++i) {
    const User& user = document.user[i];
    bool text_ok = text::is_utf8(user.username) && text::is_utf8(user.api_key_hash) &&
                   text::is_utf8(user.salt) && (!user.api_key || text::is_utf8(*user.api_key)) &&
                   std::all_of(user.uuids.begin(), user.uuids.end(),
                               [](const std::string& u) { return text::is_utf8(u); });
    if (!text_ok) {
      return fail(fmt::format("cannot write users.toml: {} holds text that is not UTF-8",
                              entry_context(i)));
    }
    if (i > 0) out += '\n';
    out += "[[user]]\n";
    append_string_key(out, "username", user.username);
    // A plain-text key still present is written out as it is, so migration has to come before
    // saving to keep it off the disk.
    if (user.api_key) append_string_key(out, "api_key", *user.api_key);
    append_string_key(out, "api_key_hash", user.api_key_hash);
    append_string_key(out, "salt", user.salt);
    out += "uuids = [";
    for (std::size_t k = 0; k < user.uuids.size(); ++k) {
      if (k > 0) out += ", ";
      out += escape::toml_basic_string(user.uuids[k]);
    }
    out += "]\n";
    out += user.admin ? "admin = true\n" : "admin = false\n";
  }
  return out;
}

Result<void> validate_users(const UsersFile& document) {
  const auto& users = document.user;
  if (users.empty()) return fail("at least one user is required");
  if (std::none_of(users.begin(), users.end(), [](const User& u) { return u.admin; })) {
    return fail("at least one admin is required");
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    const User& user = users[i];
    // The length is counted in bytes, so a name in a multi-byte script reaches 64 with fewer
    // characters.
    if (user.username.empty() || user.username.size() > 64 || has_outer_space(user.username)) {
      return fail("username must be between 1 and 64 characters");
    }
    // A key still waiting to be hashed fails here. Generated credentials pass: the salt has 32
    // characters, and a SHA-256 digest in hex has 64.
    if (user.api_key || user.salt.size() < 16 || user.api_key_hash.size() != 64) {
      return fail("API key credentials are invalid");
    }
    // Comparing with earlier entries only is enough to cover each pair once: entry 2 is checked
    // against 0 and 1.
    for (std::size_t k = 0; k < i; ++k) {
      if (users[k].username == user.username) return fail("usernames must be unique");
    }
    for (const std::string& uuid : user.uuids) {
      // An empty result never equals a string, so this one test catches both text that is no UUID
      // and a valid UUID in another spelling. Order and duplicates are not checked.
      if (normalize_uuid(uuid) != uuid) {
        return fail("account UUIDs must be canonical lowercase UUIDs without hyphens");
      }
    }
  }
  return {};
}

Result<bool> normalize_user_uuids(UsersFile& document) {
  bool changed = false;
  for (User& user : document.user) {
    // Built aside, so an invalid UUID leaves this user's list untouched, although earlier users
    // may already have been rewritten.
    std::vector<std::string> normalized;
    normalized.reserve(user.uuids.size());
    for (const std::string& uuid : user.uuids) {
      auto canonical = normalize_uuid(uuid);
      if (!canonical) return fail("invalid account UUID");
      normalized.push_back(std::move(*canonical));
    }
    // std::unique drops only neighbouring equals, so sorting must come first: b, a, b becomes a,
    // b, b and then a, b.
    std::sort(normalized.begin(), normalized.end());
    normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
    // A mere reordering counts as a change too, which makes UsersStore::load write the file again.
    if (normalized != user.uuids) {
      user.uuids = std::move(normalized);
      changed = true;
    }
  }
  return changed;
}

FreshAdmin fresh_admin() {
  // The document receives only the salted hash, so the returned `api_key` is the one chance to
  // show the key. The account list stays empty because may_use_account lets administrators use any
  // account.
  std::string key = random_alphanumeric(generated_api_key_length);
  User admin;
  admin.username = "admin";
  admin.salt = random_alphanumeric(generated_salt_length);
  admin.api_key_hash = hash_api_key(key, admin.salt);
  admin.admin = true;
  return FreshAdmin{UsersFile{{std::move(admin)}}, std::move(key)};
}

}  // namespace varnhold
