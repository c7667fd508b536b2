/*
 * Generates random keys and salts, hashes keys, checks a presented key against a user's stored
 * hash and replaces plain-text keys in a document. hash_api_key and api_key_matches must feed
 * SHA-256 the same input, salt first and key second, or stored hashes stop matching.
 */
#include "users/api_keys.hpp"

#include <array>
#include <cstring>
#include <span>
#include <tuple>
#include <utility>

#include "core/constant_time.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"

namespace varnhold {

std::optional<char> alphanumeric_char(std::uint32_t draw) {
  // The shift leaves 0 to 63: a draw of 0x04000000 gives index 1, 'B', while 0xF8000000 gives 62
  // and is rejected.
  std::uint32_t index = draw >> 26;
  if (index >= alphanumeric_alphabet.size()) return std::nullopt;
  return alphanumeric_alphabet[index];
}

std::string random_alphanumeric(std::size_t length) {
  std::string out;
  out.reserve(length);
  // Draw in batches: one generator call per batch instead of per character.
  std::array<std::uint32_t, 64> draws{};
  while (out.size() < length) {
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(draws.data()),
                                  draws.size() * sizeof(std::uint32_t));
    random_bytes(bytes);
    // Rejected draws add nothing, so a batch may yield fewer than 64 characters and the outer loop
    // then draws another. Draws left over once `length` is reached are discarded.
    for (std::uint32_t draw : draws) {
      if (out.size() == length) break;
      if (auto c = alphanumeric_char(draw)) out.push_back(*c);
    }
  }
  return out;
}

std::string hash_api_key(std::string_view api_key, std::string_view salt) {
  return hex_encode(sha256({salt, api_key}));
}

bool api_key_matches(std::string_view api_key, const User& user) {
  const Sha256Digest digest = sha256({user.salt, api_key});
  // On the stack: this runs for every request that brings a key.
  std::array<char, 2 * std::tuple_size_v<Sha256Digest>> hex;
  hex_encode_into(digest, hex);
  return constant_time_eq(std::string_view(hex.data(), hex.size()), user.api_key_hash);
}

Result<void> validate_api_key(std::string_view api_key) {
  static constexpr const char* message =
      "API key must be between 32 and 256 characters without control characters";
  if (api_key.size() < api_key_min_bytes || api_key.size() > api_key_max_bytes) {
    return fail(message);
  }
  for (std::size_t i = 0; i < api_key.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // for control characters below 0x20.
    auto byte = static_cast<unsigned char>(api_key[i]);
    if (byte < 0x20 || byte == 0x7F) return fail(message);
    // U+0080..U+009F are encoded as C2 80..C2 9F; C2 is never a continuation byte.
    if (byte == 0xC2 && i + 1 < api_key.size()) {
      auto next = static_cast<unsigned char>(api_key[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return fail(message);
    }
  }
  return {};
}

Result<bool> migrate_api_keys(UsersFile& document) {
  bool changed = false;
  for (User& user : document.user) {
    // The plain text leaves the user before it is validated. On an error the users before this one
    // are already migrated and this one has lost its key, so a failed document must not be stored.
    std::optional<std::string> key = std::exchange(user.api_key, std::nullopt);
    if (!key) continue;
    if (auto valid = validate_api_key(*key); !valid) return std::unexpected(valid.error());
    if (user.salt.empty()) user.salt = random_alphanumeric(generated_salt_length);
    user.api_key_hash = hash_api_key(*key, user.salt);
    changed = true;
  }
  return changed;
}

}  // namespace varnhold
