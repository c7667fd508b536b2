/*
 * Checks what a TLS session is told to expect of its peer for a given host. A DNS name must be
 * sent as SNI and checked against the certificate's names, while an IP literal is checked only
 * against its addresses, because SNI does not carry literals. The test sets up sessions without
 * connecting and reads the settings back from OpenSSL.
 */
#include "core/tls_peer_name.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace varnhold {
namespace {

struct Expected {
  std::string host;
  bool accepted;
  const char* sni;      // what the ClientHello would name; nullptr for none
  const char* name;     // the certificate name checked; nullptr for none
  const char* address;  // the certificate address checked; nullptr for none
};

TEST(TlsPeerName, NamesGetSniAndAWholeLabelWildcardCheckAddressesOnlyTheAddressCheck) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  ASSERT_TRUE(context);
  const Expected cases[] = {
      {"sessionserver.mojang.com", true, "sessionserver.mojang.com", "sessionserver.mojang.com",
       nullptr},
      {"localhost", true, "localhost", "localhost", nullptr},
      {"127.0.0.1", true, nullptr, nullptr, "127.0.0.1"},
      {"::1", true, nullptr, nullptr, "0:0:0:0:0:0:0:1"},  // OpenSSL writes IPv6 in full
      // Not an address literal, and not a name a certificate could carry.
      {"", false, nullptr, nullptr, nullptr},
  };
  for (const Expected& c : cases) {
    // Each host gets a new session, so a name or address set for one row cannot show up in the
    // next.
    std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(context.get()), &SSL_free);
    ASSERT_TRUE(session);
    EXPECT_EQ(set_tls_peer_name(session.get(), c.host), c.accepted) << c.host;
    // Nothing is asserted about the state of a session whose host was refused.
    if (!c.accepted) continue;
    X509_VERIFY_PARAM* param = SSL_get0_param(session.get());
    const char* sni = SSL_get_servername(session.get(), TLSEXT_NAMETYPE_host_name);
    // Null is mapped to a marker first, since a std::string cannot be built from or compared with
    // a null pointer.
    EXPECT_EQ(sni == nullptr ? std::string("<none>") : std::string(sni),
              c.sni == nullptr ? std::string("<none>") : std::string(c.sni))
        << c.host;
    const char* name = X509_VERIFY_PARAM_get0_host(param, 0);
    EXPECT_EQ(name == nullptr ? std::string("<none>") : std::string(name),
              c.name == nullptr ? std::string("<none>") : std::string(c.name))
        << c.host;
    // Unlike the two names above, which stay owned by the session, this call returns a new
    // allocation that must be released with OPENSSL_free; null is allowed there.
    char* address = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_EQ(address == nullptr ? std::string("<none>") : std::string(address),
              c.address == nullptr ? std::string("<none>") : std::string(c.address))
        << c.host;
    OPENSSL_free(address);
    if (c.name != nullptr) {
      // With this flag *.example.com still matches a whole label, but a pattern such as
      // f*.example.com does not.
      EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(param) & X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS)
          << c.host;
    }
  }
}

}  // namespace
}  // namespace varnhold
