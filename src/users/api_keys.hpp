#pragma once
// API keys: generation, salted hashing, comparison, rules and the migration of
// plain-text keys found in the users file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "users/user.hpp"
#include "users/users_file.hpp"

namespace varnhold {

// Letters and digits, in the order generated text draws them.
inline constexpr std::string_view alphanumeric_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

inline constexpr std::size_t api_key_min_bytes = 32;
inline constexpr std::size_t api_key_max_bytes = 256;
inline constexpr std::size_t generated_api_key_length = 40;
inline constexpr std::size_t generated_salt_length = 32;

// The character one 32-bit draw stands for: its top 6 bits index the alphabet;
// 62 and 63 are rejected (none) so that every character is equally likely.
std::optional<char> alphanumeric_char(std::uint32_t draw);

// `length` characters from the alphabet, from the secure per-thread generator.
std::string random_alphanumeric(std::size_t length);

// SHA-256 of the salt followed by the key, as 64 lowercase hex digits.
std::string hash_api_key(std::string_view api_key, std::string_view salt);

// Whether `api_key` hashed with `user`'s salt gives its stored hash, compared
// in constant time. The same test as comparing hash_api_key's text, without
// making that text: it runs on every request that brings a key.
bool api_key_matches(std::string_view api_key, const User& user);

// 32 to 256 bytes and no control character (U+0000-U+001F, U+007F-U+009F).
Result<void> validate_api_key(std::string_view api_key);

// Replaces every plain-text `api_key` by a salted hash (a salt is generated
// when the user has none). Returns whether anything changed, or the key
// rule's message for the first bad key.
Result<bool> migrate_api_keys(UsersFile& document);

}  // namespace varnhold
