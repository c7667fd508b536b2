#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace varnhold {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetched once: EVP_sha256() makes every digest look the algorithm up again
// in the provider tables, under a lock, which costs more than hashing a key.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  // EVP only fails on allocation failure or a broken library; neither can be
  // answered sensibly by a caller, so treat them like the random generator does.
  // One context per thread, reset by each init: API keys are hashed per request.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_algorithm(), nullptr) != 1) std::abort();
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) std::abort();
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace varnhold
