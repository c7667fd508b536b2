/*
 * Turns a short secret into sealed text and back with AES-256-GCM. seal lays nonce, ciphertext and
 * tag out in one buffer, has OpenSSL fill the parts and encodes the whole behind the prefix.
 * unseal decodes the text, cuts it at the same offsets and returns the secret only after the tag
 * has been checked. Both bind the context through the same helper, so a value opens only where the
 * caller gives the context again byte for byte.
 */
#include "core/seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <vector>

#include "core/base64url.hpp"

namespace varnhold {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Fetched once, as sha256.cpp does: the lookup takes a lock in the provider tables.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Context "a" gives the five bytes v, h, 1, NUL, a. The NUL marks where the version ends, so a
// longer version tag cannot run into the context and yield the same bytes.
std::string associated_data(std::string_view context) {
  std::string out(seal_version);
  out.push_back('\0');
  out.append(context);
  return out;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// EVP takes lengths as int. Sizes are tested here before they are cast, since a larger one would
// change its value in the cast.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

SealKey::~SealKey() {
  // OPENSSL_cleanse, unlike a plain memset of a dying object, is not optimised away.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool is_sealed(std::string_view value) {
  return value.starts_with(sealed_prefix);
}

Result<std::string> seal(const SealKey& key, std::string_view secret, std::string_view context) {
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (cipher == nullptr) return fail("sealing: AES-256-GCM is not available");
  const std::string aad = associated_data(context);
  if (!fits_int(secret.size()) || !fits_int(aad.size())) return fail("sealing: value too long");

  // nonce ‖ ciphertext ‖ tag, built in place.
  std::vector<std::uint8_t> out(seal_nonce_size + secret.size() + seal_tag_size);
  // With a 40-byte secret the buffer is 68 bytes: nonce at 0, body at 12, tag at 52. unseal relies
  // on these offsets.
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = nonce + seal_nonce_size;
  std::uint8_t* tag = body + secret.size();
  if (RAND_bytes(nonce, static_cast<int>(seal_nonce_size)) != 1) {
    return fail("sealing: no random bytes for the nonce");
  }

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The cipher's default IV length is the 12 bytes of the nonce.
  bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1;
  int written = 0;
  // An empty secret skips this call and leaves written at 0; the result is then nonce and tag
  // alone, 28 bytes, and the tag still covers the context.
  if (ok && !secret.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), body, &written, bytes_of(secret),
                           static_cast<int>(secret.size())) == 1;
  }
  // The tag exists only once the final call has succeeded, so it is fetched last.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + written, &n) == 1 &&
       static_cast<std::size_t>(written + n) == secret.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(seal_tag_size),
                           tag) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("sealing: the cipher failed");
  }
  return std::string(sealed_prefix) + base64url_encode(out);
}

std::optional<std::string> unseal(const SealKey& key, std::string_view sealed,
                                  std::string_view context) {
  if (!is_sealed(sealed)) return std::nullopt;
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (cipher == nullptr) return std::nullopt;
  auto raw = base64url_decode(sealed.substr(sealed_prefix.size()));
  // The 28-byte minimum also keeps the subtraction for body_size from wrapping; exactly 28 bytes
  // is a sealed empty secret.
  if (!raw || raw->size() < seal_nonce_size + seal_tag_size) return std::nullopt;
  const std::string aad = associated_data(context);
  if (!fits_int(raw->size()) || !fits_int(aad.size())) return std::nullopt;

  const std::uint8_t* nonce = raw->data();
  const std::uint8_t* body = nonce + seal_nonce_size;
  const std::size_t body_size = raw->size() - seal_nonce_size - seal_tag_size;
  // The tag control takes a non-const pointer but only reads it.
  std::uint8_t* tag = raw->data() + seal_nonce_size + body_size;

  std::string secret(body_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(secret.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1;
  int written = 0;
  if (ok && body_size > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plain, &written, body, static_cast<int>(body_size)) == 1;
  }
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(seal_tag_size),
                           tag) == 1 &&
       // Checks the tag: nothing decrypted counts until this succeeds.
       EVP_DecryptFinal_ex(ctx.get(), plain + written, &n) == 1 &&
       static_cast<std::size_t>(written + n) == body_size;
  if (!ok) {
    // Decryption writes plaintext before the tag is checked, so a failed opening may leave
    // unverified text here; it is wiped, not returned.
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::nullopt;
  }
  return secret;
}

}  // namespace varnhold
