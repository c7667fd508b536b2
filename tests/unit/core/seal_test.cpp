/*
 * Seals strings under a key and a context, then checks that the right key and context give the
 * same bytes back and that altered input is refused. Two small helpers convert between the sealed
 * text, which is a prefix plus base64url, and its raw bytes, so that tests can measure, damage and
 * rebuild a value. One test decrypts with OpenSSL alone, so a layout change that sealing and
 * unsealing both followed would still fail here.
 */
#include "core/seal.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base64url.hpp"

namespace varnhold {
namespace {

// Builds a repeatable key: byte 0 is 0x5a and the rest are the fill, so key_of(1) and key_of(2)
// differ in every byte but the first.
SealKey key_of(std::uint8_t fill) {
  SealKey::Bytes bytes;
  bytes.fill(fill);
  bytes[0] = 0x5a;  // not all one value, so a byte-order slip would show
  return SealKey(bytes);
}

const std::string secret = "M.C507_BAY.0.U.-ExampleRefreshToken!*";
// The explicit length keeps the two NUL separators: 22 + 1 + 7 + 1 + 3 = 34 bytes. Without it the
// string would end at the first NUL, after 22.
const std::string seal_context = std::string("msa.data.refresh_token\0account\0key", 34);

// The sealed value's bytes after the prefix.
std::vector<std::uint8_t> raw_of(const std::string& sealed) {
  // Both substr and value() throw on text that is too short or not base64url, so pass only what
  // seal returned.
  return base64url_decode(std::string_view(sealed).substr(sealed_prefix.size())).value();
}
// Puts the prefix back on raw bytes, so a damaged value is still well-formed text and its refusal
// comes from the bytes themselves.
std::string sealed_of(const std::vector<std::uint8_t>& raw) {
  return std::string(sealed_prefix) + base64url_encode(raw);
}

TEST(Seal, OpensWithTheSameKeyAndContext) {
  const SealKey key = key_of(1);
  // Nothing is padded: the empty string seals to 12 + 0 + 16 = 28 raw bytes and "x" to 29. The
  // value with a NUL inside needs its length of 10 spelled out.
  for (const std::string& value : {secret, std::string(), std::string("x"), std::string(5000, 'q'),
                                   std::string("nul\0inside", 10)}) {
    auto sealed = seal(key, value, seal_context);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_TRUE(sealed->starts_with("vh1:"));
    EXPECT_TRUE(is_sealed(*sealed));
    // nonce ‖ ciphertext (as long as the secret) ‖ tag
    EXPECT_EQ(raw_of(*sealed).size(), seal_nonce_size + value.size() + seal_tag_size);
    EXPECT_EQ(unseal(key, *sealed, seal_context), value);
  }
}

TEST(Seal, EveryValueHasAFreshNonceAndShowsNothingOfTheSecret) {
  const SealKey key = key_of(1);
  // A set drops duplicates, so a single repeated nonce would leave 63 entries. GCM loses both
  // secrecy and authenticity when a nonce is used twice under one key.
  std::set<std::vector<std::uint8_t>> nonces;
  for (int i = 0; i < 64; ++i) {
    const std::string sealed = seal(key, secret, seal_context).value();
    EXPECT_EQ(sealed.find(secret), std::string::npos);
    EXPECT_EQ(sealed.find("Refresh"), std::string::npos);
    const auto raw = raw_of(sealed);
    nonces.emplace(raw.begin(), raw.begin() + seal_nonce_size);
  }
  EXPECT_EQ(nonces.size(), 64u);
}

// The layout and the associated data are the documented ones: an AES-256-GCM
// decryption written here from the format alone opens a sealed value.
TEST(Seal, FormatIsNonceCiphertextTagWithTheVersionAndContextAsAssociatedData) {
  // The bytes are kept beside the SealKey because OpenSSL needs them directly below.
  SealKey::Bytes bytes;
  bytes.fill(7);
  const SealKey key(bytes);
  const auto raw = raw_of(seal(key, secret, seal_context).value());
  // The associated data is the version without its colon, a NUL, then the context: 3 + 1 + 34 = 38
  // bytes. It is authenticated but not stored in the sealed value.
  const std::string aad = std::string("vh1") + '\0' + seal_context;

  // The deleter frees the context even when an ASSERT returns early.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // The cipher is chosen first with no key or nonce, because the nonce length has to be set on the
  // context before the nonce is given.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  // The nonce is the first 12 raw bytes, so the start of the buffer serves as the pointer.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes.data(), raw.data()), 1);
  int n = 0;
  // A null output buffer marks the input as associated data, which must go in before any
  // ciphertext.
  ASSERT_EQ(
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())),
      1);
  std::string plain(secret.size(), '\0');
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                              raw.data() + 12, static_cast<int>(secret.size())),
            1);
  // The control call takes a non-const pointer, so the last 16 bytes are copied out of the const
  // vector.
  std::vector<std::uint8_t> tag(raw.end() - 16, raw.end());
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  int last = 0;
  // Final returns 1 only if the tag matches. GCM has no bytes left to write at this point, so a
  // null output is enough.
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), nullptr, &last), 1);
  EXPECT_EQ(plain, secret);
}

TEST(Seal, NothingButTheExactValueKeyAndContextOpens) {
  const SealKey key = key_of(1);
  const std::string sealed = seal(key, secret, seal_context).value();
  const auto raw = raw_of(sealed);
  // Returns the sealed text with the lowest bit of one raw byte inverted; at() throws if the index
  // is past the end.
  auto flipped = [&raw](std::size_t at) {
    auto copy = raw;
    copy.at(at) ^= 0x01;
    return sealed_of(copy);
  };
  struct Case {
    const char* name;
    std::string value;
    SealKey key;
    std::string context;
  };
  // For the 37-byte secret the raw value is 65 bytes, so body is 12 and tag is 49. The flips below
  // then land on bytes 0, 11, 12, 48, 49 and 64, both ends of each section.
  const std::size_t body = seal_nonce_size;
  const std::size_t tag = raw.size() - seal_tag_size;
  // The short case keeps 27 bytes, one below the 28 that nonce and tag need. The other context
  // swaps the first 22 characters and keeps the rest from the first NUL on, so only the field name
  // differs.
  const Case cases[] = {
      {"first nonce byte changed", flipped(0), key, seal_context},
      {"last nonce byte changed", flipped(body - 1), key, seal_context},
      {"first ciphertext byte changed", flipped(body), key, seal_context},
      {"last ciphertext byte changed", flipped(tag - 1), key, seal_context},
      {"first tag byte changed", flipped(tag), key, seal_context},
      {"last tag byte changed", flipped(raw.size() - 1), key, seal_context},
      {"one byte short", sealed_of({raw.begin(), raw.end() - 1}), key, seal_context},
      {"one byte more", sealed_of([&] {
         auto longer = raw;
         longer.push_back(0);
         return longer;
       }()),
       key, seal_context},
      {"shorter than nonce and tag", sealed_of({raw.begin(), raw.begin() + 27}), key, seal_context},
      {"another version", "vh2:" + sealed.substr(4), key, seal_context},
      {"no prefix", sealed.substr(4), key, seal_context},
      {"not base64url", sealed + "=", key, seal_context},
      {"another key", sealed, key_of(2), seal_context},
      {"another context", sealed, key, "msa.data.access_token" + seal_context.substr(22)},
      {"empty context", sealed, key, ""},
      {"a clear token", secret, key, seal_context},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(unseal(c.key, c.value, c.context).has_value());
  }
  EXPECT_EQ(unseal(key, sealed, seal_context), secret);  // the untouched value still opens
}

// The check reads only the prefix, with case significant, and not what follows. A true result
// therefore does not promise that unseal will succeed.
TEST(Seal, OnlyThePrefixMarksASealedValue) {
  EXPECT_TRUE(is_sealed("vh1:"));
  EXPECT_TRUE(is_sealed("vh1:abc"));
  EXPECT_FALSE(is_sealed("vh1"));
  EXPECT_FALSE(is_sealed("VH1:abc"));
  EXPECT_FALSE(is_sealed("eyJhbGciOiJIUzI1NiJ9.e30.x"));
  EXPECT_FALSE(is_sealed(""));
}

}  // namespace
}  // namespace varnhold
