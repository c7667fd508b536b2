#include "core/constant_time.hpp"

#include <openssl/crypto.h>

namespace varnhold {

bool constant_time_eq(std::string_view a, std::string_view b) {
  // OpenSSL's comparison is written so that no compiler turns it into an
  // early exit.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varnhold
