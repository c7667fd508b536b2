#pragma once
// Sealing one short secret (a token) for storage at rest: AES-256-GCM through
// OpenSSL's EVP interface, a fresh random 96-bit nonce from RAND_bytes for
// every value, and the full 128-bit tag.
//
// A sealed value is text:
//
//   "vh1:" base64url(nonce (12 bytes) ‖ ciphertext (as long as the secret) ‖ tag (16 bytes))
//
// base64url without padding. The tag also covers the associated data
//
//   "vh1" NUL context
//
// where `context` names what the value is and where it belongs, in the
// caller's own unambiguous encoding (accounts/cache_sealing.hpp has the one
// for the account cache). A value opens only with the key and the context it
// was sealed with, and only when not one byte of it has changed; a failed
// opening tells nothing about why.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnhold {

inline constexpr std::size_t seal_key_size = 32;
inline constexpr std::size_t seal_nonce_size = 12;
inline constexpr std::size_t seal_tag_size = 16;
// The version tag: the prefix of every sealed value and the head of its
// associated data, so that a later format can never be mistaken for this one.
inline constexpr std::string_view seal_version = "vh1";
inline constexpr std::string_view sealed_prefix = "vh1:";

// An AES-256 key. Its bytes are wiped when it goes away.
class SealKey {
 public:
  using Bytes = std::array<std::uint8_t, seal_key_size>;
  explicit SealKey(const Bytes& bytes) : bytes_(bytes) {}
  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey();

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  Bytes bytes_;
};

// Whether `value` has the form of a sealed value (its prefix); a clear token
// never starts with it.
bool is_sealed(std::string_view value);

// `secret` sealed under `key` for `context`. Fails only when OpenSSL does
// (no cipher, no random bytes).
Result<std::string> seal(const SealKey& key, std::string_view secret, std::string_view context);

// The secret of a sealed value, or none when it is not sealed with `key` for
// `context`, or any part of it (prefix, nonce, ciphertext, tag) was changed.
std::optional<std::string> unseal(const SealKey& key, std::string_view sealed,
                                  std::string_view context);

}  // namespace varnhold
